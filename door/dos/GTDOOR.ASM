; GTDOOR.COM: the DOS side of the GT door. The host's batch file calls
;   GTDOOR [/S:spool] [/N:node] QUORVANE 5 A B 3
;   GTDOOR [/S:spool] [/N:node] LINEDROP 2
; with the spool directory in the environment variable GTDOOR (or /S:) and
; the node, 1 to 99, in GTNODE (or /N:). It leaves a request in the spool
; (NODEnn.TMP renamed to NODEnn.REQ) for the Linux service gtdoor, copies the
; rows of the program's screen image (NODEnn.SCR) that its change file
; (NODEnn.GEN) says changed into video memory at each timer tick,
; places the cursor, sounds the beeps, passes key presses on (NODEnn.KEY) and
; returns when the run ends (NODEnn.STA), with the program's exit status as
; the errorlevel. Errorlevels of its own: 253 a bad command line or setting,
; 254 the service refused the request, 255 no service answered (or one took
; the request without an answer), or it went away or was stopped during the
; run.
; 8086 code, DOS 3.3 and later; assembled with NASM: nasm -f bin.

cpu 8086
org 100h

%define AnswerTicks 55          ; about 3 s for the service to answer
%define QuietTicks 91           ; about 5 s without a heartbeat
%include "layout.inc"

; The data without a value lies from bss_start, before that of any file, to
; bss_end, after all of it.
section .bss
bss_start:

section .text

start:
        cld
        ; The data without a value starts as zeroes (DOS leaves memory as it
        ; was).
        mov di, bss_start
        mov cx, bss_end - bss_start
        xor al, al
        rep stosb
        ; Ctrl-C and Ctrl-Break go to the program as keys, not to DOS.
        mov ax, 2523h
        mov dx, ignore_break
        int 21h
        ; Colour or monochrome video memory.
        mov ah, 0Fh
        int 10h
        cmp al, 7
        jne .colour
        mov word [vidseg], 0B000h
.colour:
        ; The spool and the node from the environment (switches may override).
        mov si, name_gtdoor
        call find_env
        jc .no_spool_env
        mov si, spool
        call copy_env
.no_spool_env:
        mov si, name_gtnode
        call find_env
        jc .no_node_env
        mov si, nodetext
        call copy_env
.no_node_env:
        ; The command tail: switches, the program, its words.
        mov si, 81h
.next_word:
        call skip_blanks
        cmp al, '/'
        jne .program
        mov al, [si+1]
        and al, 0DFh
        cmp byte [si+2], ':'
        jne usage
        add si, 3
        cmp al, 'S'
        je .switch_spool
        cmp al, 'N'
        jne usage
        mov di, nodetext
        jmp .switch_value
.switch_spool:
        mov di, spool
.switch_value:
        mov cx, 64
.sv:    lodsb
        cmp al, ' '
        jbe .sv_end
        stosb
        loop .sv
        jmp usage
.sv_end:
        dec si
        mov byte [di], 0
        jmp .next_word
.program:
        mov di, program
        mov cx, 9
.pw:    lodsb
        cmp al, ' '
        jbe .pw_end
        cmp al, 'a'
        jb .pw_store
        cmp al, 'z'
        ja .pw_store
        sub al, 20h
.pw_store:
        stosb
        loop .pw
        jmp usage
.pw_end:
        dec si
        cmp di, program
        je usage
        mov byte [di], 0
        ; The tail as the host gave it: every byte after the program word up
        ; to the CR, blanks and tabs kept (the program splits it).
        mov di, tail
        mov cx, MaxTailBytes
.tw:    lodsb
        cmp al, 0Dh
        je .tw_end
        stosb
        loop .tw
        jmp usage
.tw_end:
        mov byte [di], 0

        ; The node: 1 to 99, kept as two digits.
        mov si, nodetext
        xor bx, bx
        xor cx, cx
.nd:    lodsb
        or al, al
        jz .nd_end
        sub al, '0'
        cmp al, 9
        ja bad_setting
        xchg ax, bx
        mov ah, 10
        mul ah
        add al, bl
        xor bh, bh
        mov bl, al
        inc cx
        cmp cx, 2
        ja bad_setting
        jmp .nd
.nd_end:
        or bx, bx
        jz bad_setting
        mov ax, bx
        mov bl, 10
        div bl
        add ax, 3030h
        mov [node2], ax
        cmp byte [spool], 0
        je bad_setting

        ; The paths: spool\NODEnn.ext
        mov si, spool
        mov di, base
.bp:    lodsb
        or al, al
        jz .bp_end
        stosb
        jmp .bp
.bp_end:
        mov al, [di-1]
        cmp al, '\'
        je .bp_sep
        cmp al, ':'
        je .bp_sep
        mov al, '\'
        stosb
.bp_sep:
        mov ax, 'NO'
        stosw
        mov ax, 'DE'
        stosw
        mov ax, [node2]
        stosw
        mov al, '.'
        stosb
        mov [baseend], di
        mov di, path_req
        mov ax, 'RE'
        mov bl, 'Q'
        call make_path
        mov di, path_tmp
        mov ax, 'TM'
        mov bl, 'P'
        call make_path
        mov di, path_sta
        mov ax, 'ST'
        mov bl, 'A'
        call make_path
        mov di, path_scr
        mov ax, 'SC'
        mov bl, 'R'
        call make_path
        mov di, path_key
        mov ax, 'KE'
        mov bl, 'Y'
        call make_path
        mov di, path_gen
        mov ax, 'GE'
        mov bl, 'N'
        call make_path

        ; The request id: the timer ticks mixed with the date.
        push es
        xor ax, ax
        mov es, ax
        mov ax, [es:46Ch]
        mov bx, [es:46Eh]
        pop es
        mov [reqid], ax
        mov [reqid+2], bx
        mov ah, 2Ah
        int 21h
        xor [reqid], dx
        xor [reqid+2], cx
        mov ah, 2Ch
        int 21h
        xor [reqid], dx
        xor [reqid+2], cx

        ; The request text.
        mov di, reqbuf
        mov si, magic_line
        call copy_z
        mov ax, [node2]
        stosw
        call crlf_di
        mov ax, [reqid+2]
        call hex_word
        mov ax, [reqid]
        call hex_word
        call crlf_di
        mov si, program
        call copy_z
        call crlf_di
        mov si, tail
        call copy_z
        call crlf_di
        mov [reqend], di

        ; Old key presses and an old request go; the new request is written
        ; under NODEnn.TMP and renamed.
        mov dx, path_key
        mov ah, 41h
        int 21h
        mov dx, path_req
        mov ah, 41h
        int 21h
        mov dx, path_tmp
        xor cx, cx
        mov ah, 3Ch
        int 21h
        jc no_request
        mov bx, ax
        mov dx, reqbuf
        mov cx, [reqend]
        sub cx, dx
        mov ah, 40h
        int 21h
        pushf
        mov ah, 3Eh
        int 21h
        popf
        jc no_request
        mov dx, path_tmp
        mov di, path_req
        mov ah, 56h
        int 21h
        jc no_request

        ; The service's answer.
        mov word [count], 0
.answer:
        call wait_tick
        call read_status
        jc .not_yet
        mov al, [stabuf+StatusStateOffset]
        cmp al, StatusRunning
        je running
        jmp ending
.not_yet:
        inc word [count]
        cmp word [count], AnswerTicks
        jb .answer
        ; Taken back when no one took it; taken by a service that never
        ; answered (a node that has a run already) otherwise.
        mov dx, path_req
        mov ah, 41h
        int 21h
        mov dx, msg_no_service
        jnc fail_255
        mov dx, msg_no_answer
        jmp fail_255

running:
        mov ax, [stabuf+StatusHeartbeatOffset]
        mov [beat], ax
        mov word [count], 0
.loop:
        call show_screen
        call pass_keys
        call wait_tick
        call read_status
        jc .quiet
        mov al, [stabuf+StatusStateOffset]
        cmp al, StatusRunning
        jne ending
        mov ax, [stabuf+StatusHeartbeatOffset]
        cmp ax, [beat]
        je .quiet
        mov [beat], ax
        mov word [count], 0
        jmp .loop
.quiet:
        inc word [count]
        cmp word [count], QuietTicks
        jb .loop
        mov dx, msg_gone
        jmp fail_255

; The run's end (state in AL): the last screen, then the errorlevel.
ending:
        cmp al, StatusEnded
        je .ended
        cmp al, StatusRefused
        je .refused
        call show_screen
        mov dx, msg_stopped
        jmp fail_255
.ended:
        call show_screen
        mov al, [stabuf+StatusExitOffset]
        mov ah, 4Ch
        int 21h
.refused:
        mov dx, msg_refused
        mov ah, 9
        int 21h
        call show_status_text
        mov ax, 4CFEh
        int 21h

usage:
        mov dx, msg_usage
        jmp fail_253
bad_setting:
        mov dx, msg_setting
fail_253:
        mov ah, 9
        int 21h
        mov ax, 4CFDh
        int 21h
no_request:
        mov dx, msg_no_request
fail_255:
        mov ah, 9
        int 21h
        mov ax, 4CFFh
        int 21h

ignore_break:
        iret

; ---- Routines ----

%include "request.inc"

; Waits for the next timer tick.
wait_tick:
        push es
        xor ax, ax
        mov es, ax
        mov ax, [es:46Ch]
.w:     sti
        hlt
        cmp ax, [es:46Ch]
        je .w
        pop es
        ret

; DX the path, DI the buffer, CX its size. Out: AX bytes read, CF on failure.
read_file:
        push cx
        mov ax, 3D40h
        int 21h
        pop cx
        jc .ret
        mov bx, ax
        mov dx, di
        mov ah, 3Fh
        int 21h
        pushf
        push ax
        mov ah, 3Eh
        int 21h
        pop ax
        popf
.ret:   ret

%include "status.inc"

%include "screen.inc"

%include "keys.inc"

; ---- Data ----

vidseg          dw 0B800h
name_gtdoor     db 'GTDOOR=', 0
name_gtnode     db 'GTNODE=', 0
magic_line      db RequestMagic, 13, 10, 0
msg_usage       db 'GTDOOR: usage: GTDOOR [/S:spool] [/N:node] QUORVANE|LINEDROP words', 13, 10, '$'
msg_setting     db 'GTDOOR: set GTDOOR to the spool directory and GTNODE to the node (1 to 99)', 13, 10, '$'
msg_no_request  db 'GTDOOR: the request cannot be written to the spool directory', 13, 10, '$'
msg_no_service  db 'GTDOOR: no door service answers (is gtdoor serve running?)', 13, 10, '$'
msg_no_answer   db 'GTDOOR: the door service took the request but did not answer (node busy?)', 13, 10, '$'
msg_gone        db 'GTDOOR: the door service went away during the run', 13, 10, '$'
msg_stopped     db 'GTDOOR: the door service was stopped during the run', 13, 10, '$'
msg_refused     db 'GTDOOR: refused: $'
msg_crlf        db 13, 10, '$'

section .bss

spool           resb 66
nodetext        resb 66
program         resb 10
tail            resb MaxTailBytes+2
node2           resw 1
base            resb 80
baseend         resw 1
path_req        resb 84
path_tmp        resb 84
path_sta        resb 84
path_scr        resb 84
path_gen        resb 84
path_key        resb 84
reqid           resw 2
reqbuf          resb 200
reqend          resw 1
count           resw 1
beat            resw 1
beeps           resw 1
stabuf          resb StatusBytes
bss_end:
