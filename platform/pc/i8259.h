// The 8259A programmable interrupt controller as the data sheet gives it: its
// two port offsets, the bits of the initialisation words ICW1 to ICW4 and of
// the operation words OCW1 to OCW3, and where a PC has its master 8259 and how
// the BIOS leaves it. Facts of the hardware only, no code: the PIC model
// (platform/pc/pic) and linedrop's serial driver both take their names from
// here.
#pragma once

#include <cstdint>

namespace pc::i8259 {

// Port offsets (the A0 input). Offset 0: ICW1, OCW2 and OCW3 are written,
// IRR or ISR is read (as OCW3 chose). Offset 1: ICW2 to ICW4 during the
// initialisation, OCW1 (the mask, IMR) after it; IMR is read.
inline constexpr std::uint16_t Command = 0;
inline constexpr std::uint16_t Data = 1;

// The master 8259 of a PC, and how its BIOS programs it: IRQ n on vector
// 0x08 + n, IRQs 3, 4, 5 and 7 masked.
inline constexpr std::uint16_t MasterCommandPort = 0x20;
inline constexpr std::uint16_t MasterDataPort = 0x21;
inline constexpr std::uint8_t BiosVectorBase = 0x08;
inline constexpr std::uint8_t BiosMask = 0xB8;
inline constexpr int IrqCount = 8;

// ICW1, written to offset 0 with bit 4 set.
inline constexpr std::uint8_t Icw1Icw4Needed = 0x01;      // IC4
inline constexpr std::uint8_t Icw1Single = 0x02;          // SNGL: no cascade, no ICW3
inline constexpr std::uint8_t Icw1CallInterval4 = 0x04;   // ADI (8080 mode only)
inline constexpr std::uint8_t Icw1LevelTriggered = 0x08;  // LTIM; edge-triggered when clear
inline constexpr std::uint8_t Icw1 = 0x10;                // marks the word as ICW1

// ICW2: in 8086 mode bits 3-7 are the vector of IRQ 0; the low three bits
// come from the IRQ number.
inline constexpr std::uint8_t Icw2VectorBase = 0xF8;

// ICW4.
inline constexpr std::uint8_t Icw4Mode8086 = 0x01;            // uPM; 8080/8085 mode when clear
inline constexpr std::uint8_t Icw4AutoEoi = 0x02;             // AEOI
inline constexpr std::uint8_t Icw4BufferMaster = 0x04;        // M/S, in buffered mode
inline constexpr std::uint8_t Icw4Buffered = 0x08;            // BUF
inline constexpr std::uint8_t Icw4SpecialFullyNested = 0x10;  // SFNM

// OCW1 is the mask itself: bit n set masks IRQ n.

// OCW2, written to offset 0 with bits 3 and 4 clear: a command in bits 5-7
// (R, SL, EOI) and, for the specific ones, an IRQ level in bits 0-2.
inline constexpr std::uint8_t Ocw2Command = 0xE0;
inline constexpr std::uint8_t Ocw2Level = 0x07;
inline constexpr std::uint8_t Ocw2RotateAutoEoiClear = 0x00;
inline constexpr std::uint8_t Ocw2NonSpecificEoi = 0x20;
inline constexpr std::uint8_t Ocw2Nop = 0x40;
inline constexpr std::uint8_t Ocw2SpecificEoi = 0x60;
inline constexpr std::uint8_t Ocw2RotateAutoEoiSet = 0x80;
inline constexpr std::uint8_t Ocw2RotateNonSpecificEoi = 0xA0;
inline constexpr std::uint8_t Ocw2SetPriority = 0xC0;
inline constexpr std::uint8_t Ocw2RotateSpecificEoi = 0xE0;

// OCW3, written to offset 0 with bit 3 set and bit 4 clear.
inline constexpr std::uint8_t Ocw3Read = 0x03;  // RR, RIS: which register offset 0 reads
inline constexpr std::uint8_t Ocw3ReadIrr = 0x02;
inline constexpr std::uint8_t Ocw3ReadIsr = 0x03;
inline constexpr std::uint8_t Ocw3Poll = 0x04;         // P
inline constexpr std::uint8_t Ocw3 = 0x08;             // marks the word as OCW3
inline constexpr std::uint8_t Ocw3SpecialMask = 0x60;  // ESMM, SMM
inline constexpr std::uint8_t Ocw3SetSpecialMask = 0x60;
inline constexpr std::uint8_t Ocw3ResetSpecialMask = 0x40;

}  // namespace pc::i8259
