// The registers of the 8250/16450 UART and of the 16550A, as the data sheets
// give them: offsets from the base port and the bits of each register. Facts
// of the hardware only, no code: the UART model (platform/pc/uart) and
// linedrop's serial driver both take their names from here.
#pragma once

#include <cstdint>

namespace pc::ns8250 {

// Register offsets from the base port. Offsets 0 to 2 name two registers
// each: which one answers depends on the direction and, for 0 and 1, on
// LCR bit 7 (DLAB).
inline constexpr std::uint16_t Rbr = 0;  // receive buffer (read)
inline constexpr std::uint16_t Thr = 0;  // transmit holding register (write)
inline constexpr std::uint16_t Dll = 0;  // divisor latch, low byte (DLAB)
inline constexpr std::uint16_t Ier = 1;  // interrupt enable
inline constexpr std::uint16_t Dlm = 1;  // divisor latch, high byte (DLAB)
inline constexpr std::uint16_t Iir = 2;  // interrupt identification (read)
inline constexpr std::uint16_t Fcr = 2;  // FIFO control (write, 16550A)
inline constexpr std::uint16_t Lcr = 3;  // line control
inline constexpr std::uint16_t Mcr = 4;  // modem control
inline constexpr std::uint16_t Lsr = 5;  // line status
inline constexpr std::uint16_t Msr = 6;  // modem status
inline constexpr std::uint16_t Scr = 7;  // scratch (none on the 8250)
inline constexpr std::uint16_t RegisterCount = 8;

// The divisor latch divides the PC card's 1.8432 MHz crystal by 16 times the
// divisor: divisor 1 is this rate.
inline constexpr std::uint32_t DivisorOneBaud = 115200;

// IER: the sources that may interrupt. Bits 4-7 are not implemented (read 0).
inline constexpr std::uint8_t IerReceived = 0x01;       // ERBFI: received data available
inline constexpr std::uint8_t IerTransmitEmpty = 0x02;  // ETBEI: THR empty
inline constexpr std::uint8_t IerLineStatus = 0x04;     // ELSI: receiver line status
inline constexpr std::uint8_t IerModemStatus = 0x08;    // EDSSI: modem status
inline constexpr std::uint8_t IerImplemented = 0x0F;

// IIR: bit 0 is 0 while an interrupt is pending, bits 1-2 name the source of
// highest priority. Bits 3-7 read 0 on an 8250/16450; on a 16550A bit 3 marks
// a character timeout and bits 6-7 are set while the FIFOs are enabled.
inline constexpr std::uint8_t IirNone = 0x01;            // no interrupt pending
inline constexpr std::uint8_t IirLineStatus = 0x06;      // priority 1: OE, PE, FE or BI
inline constexpr std::uint8_t IirReceived = 0x04;        // priority 2: received data
inline constexpr std::uint8_t IirReceiveTimeout = 0x0C;  // priority 2 (16550A FIFO mode)
inline constexpr std::uint8_t IirTransmitEmpty = 0x02;   // priority 3: THR empty
inline constexpr std::uint8_t IirModemStatus = 0x00;     // priority 4: CTS, DSR, RI, DCD
inline constexpr std::uint8_t IirFifosEnabled = 0xC0;    // 16550A
inline constexpr std::uint8_t IirZeroOn16450 = 0xF8;     // bits 3-7

// FCR (16550A only, write only).
inline constexpr std::uint8_t FcrEnable = 0x01;            // enable both FIFOs
inline constexpr std::uint8_t FcrResetReceiver = 0x02;     // clear the receive FIFO
inline constexpr std::uint8_t FcrResetTransmitter = 0x04;  // clear the transmit FIFO
inline constexpr std::uint8_t FcrDmaMode = 0x08;           // DMA mode 1
inline constexpr std::uint8_t FcrTriggerLevel = 0xC0;      // receive trigger: bits 6-7
inline constexpr std::uint8_t FcrTrigger1 = 0x00;
inline constexpr std::uint8_t FcrTrigger4 = 0x40;
inline constexpr std::uint8_t FcrTrigger8 = 0x80;
inline constexpr std::uint8_t FcrTrigger14 = 0xC0;

// LCR: bits 0-5 are the character format, bit 6 sends a break, bit 7 (DLAB)
// switches offsets 0 and 1 to the divisor latch.
inline constexpr std::uint8_t LcrWordLength = 0x03;  // 5 + the value: data bits
inline constexpr std::uint8_t LcrWordLength5 = 0x00;
inline constexpr std::uint8_t LcrWordLength6 = 0x01;
inline constexpr std::uint8_t LcrWordLength7 = 0x02;
inline constexpr std::uint8_t LcrWordLength8 = 0x03;
inline constexpr std::uint8_t LcrTwoStopBits = 0x04;   // 1.5 with 5 data bits
inline constexpr std::uint8_t LcrParityEnable = 0x08;  // PEN
inline constexpr std::uint8_t LcrEvenParity = 0x10;    // EPS; odd when clear
inline constexpr std::uint8_t LcrStickParity =
    0x20;  // parity bit fixed: mark if odd, space if even
inline constexpr std::uint8_t LcrSetBreak = 0x40;
inline constexpr std::uint8_t LcrDlab = 0x80;
inline constexpr std::uint8_t LcrFormat = 0x3F;  // bits 0-5
// The parity field (bits 3-5) for each parity a program asks for.
inline constexpr std::uint8_t LcrParityOdd = LcrParityEnable;
inline constexpr std::uint8_t LcrParityEven = LcrParityEnable | LcrEvenParity;
inline constexpr std::uint8_t LcrParityMark = LcrParityEnable | LcrStickParity;
inline constexpr std::uint8_t LcrParitySpace = LcrParityEnable | LcrEvenParity | LcrStickParity;

// MCR. On a PC serial card OUT2 gates the UART's interrupt output onto the
// IRQ line. Bits 5-7 are not implemented (read 0).
inline constexpr std::uint8_t McrDtr = 0x01;
inline constexpr std::uint8_t McrRts = 0x02;
inline constexpr std::uint8_t McrOut1 = 0x04;
inline constexpr std::uint8_t McrOut2 = 0x08;
inline constexpr std::uint8_t McrLoop = 0x10;  // local loopback
inline constexpr std::uint8_t McrImplemented = 0x1F;

// LSR. Reading it clears OE, PE, FE and BI.
inline constexpr std::uint8_t LsrDataReady = 0x01;         // DR
inline constexpr std::uint8_t LsrOverrun = 0x02;           // OE
inline constexpr std::uint8_t LsrParity = 0x04;            // PE
inline constexpr std::uint8_t LsrFraming = 0x08;           // FE
inline constexpr std::uint8_t LsrBreak = 0x10;             // BI
inline constexpr std::uint8_t LsrThrEmpty = 0x20;          // THRE
inline constexpr std::uint8_t LsrTransmitterEmpty = 0x40;  // TEMT: THR and shift register
inline constexpr std::uint8_t LsrFifoError = 0x80;         // 16550A: an error in the FIFO
inline constexpr std::uint8_t LsrErrors = LsrOverrun | LsrParity | LsrFraming | LsrBreak;

// MSR: bits 0-3 record changes since the last read (which clears them),
// bits 4-7 are the levels of the modem status inputs.
inline constexpr std::uint8_t MsrDeltaCts = 0x01;    // DCTS
inline constexpr std::uint8_t MsrDeltaDsr = 0x02;    // DDSR
inline constexpr std::uint8_t MsrTrailingRi = 0x04;  // TERI: RI went off
inline constexpr std::uint8_t MsrDeltaDcd = 0x08;    // DDCD
inline constexpr std::uint8_t MsrDeltas = 0x0F;
inline constexpr std::uint8_t MsrCts = 0x10;
inline constexpr std::uint8_t MsrDsr = 0x20;
inline constexpr std::uint8_t MsrRi = 0x40;
inline constexpr std::uint8_t MsrDcd = 0x80;
inline constexpr std::uint8_t MsrLevels = 0xF0;

}  // namespace pc::ns8250
