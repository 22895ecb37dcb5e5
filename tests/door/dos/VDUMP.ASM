; VDUMP.COM: writes the text screen (4000 bytes of colour video memory at
; B800:0000) and the cursor of page 0 (row, column, 0-based) to the file
; named on the command line, for the tests of the door.
cpu 8086
org 100h
        cld
        mov si, 81h
.skip:  lodsb
        cmp al, ' '
        je .skip
        dec si
        mov dx, si
.name:  lodsb
        cmp al, ' '
        ja .name
        mov byte [si-1], 0
        mov ah, 3Ch
        xor cx, cx
        int 21h
        jc .fail
        mov bx, ax
        push ds
        mov ax, 0B800h
        mov ds, ax
        xor dx, dx
        mov cx, 4000
        mov ah, 40h
        int 21h
        pop ds
        push es
        mov ax, 40h
        mov es, ax
        mov al, [es:51h]
        mov [cursor], al
        mov al, [es:50h]
        mov [cursor+1], al
        pop es
        mov dx, cursor
        mov cx, 2
        mov ah, 40h
        int 21h
        mov ah, 3Eh
        int 21h
        mov ax, 4C00h
        int 21h
.fail:  mov ax, 4C01h
        int 21h
cursor  db 0, 0
