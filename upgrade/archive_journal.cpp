// ANSWER<N>.JNL, the journal of a move, byte by byte (archive.h).
#include "upgrade/archive.h"

#include <string_view>

namespace upgrade {

namespace {

// The journal's fields, little-endian.
constexpr std::size_t JournalSignatureOffset = 0;
constexpr std::size_t JournalSignatureBytes = 8;
constexpr std::size_t JournalMasterOffset = 8;
constexpr std::size_t JournalAnswerOffset = 16;
constexpr std::size_t JournalLengthBytes = 8;
constexpr std::size_t JournalDeviceOffset = 24;
constexpr std::size_t JournalInodeOffset = 32;
constexpr std::size_t JournalCheckOffset = 40;
constexpr std::size_t JournalCheckBytes = 4;
static_assert(JournalSignatureOffset + JournalSignatureBytes == JournalMasterOffset);
static_assert(JournalMasterOffset + JournalLengthBytes == JournalAnswerOffset);
static_assert(JournalAnswerOffset + JournalLengthBytes == JournalDeviceOffset);
static_assert(JournalDeviceOffset + JournalLengthBytes == JournalInodeOffset);
static_assert(JournalInodeOffset + JournalLengthBytes == JournalCheckOffset);
static_assert(JournalCheckOffset + JournalCheckBytes == MoveJournal::Bytes);
// The old layout: the same signature and lengths, then the check of bytes 0-23.
constexpr std::size_t OldJournalCheckOffset = 24;
static_assert(JournalAnswerOffset + JournalLengthBytes == OldJournalCheckOffset);
static_assert(OldJournalCheckOffset + JournalCheckBytes == MoveJournal::OldBytes);
constexpr std::string_view JournalSignature = "QVMOVE\r\n";
static_assert(JournalSignature.size() == JournalSignatureBytes);

void PutNumber(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t GetNumber(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

// FNV-1a over the fields before the check at checkOffset.
std::uint32_t JournalCheck(std::string_view bytes, std::size_t checkOffset = JournalCheckOffset) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < checkOffset; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::string EncodeMoveJournal(const MoveJournal& journal) {
  std::string bytes(MoveJournal::Bytes, '\0');
  bytes.replace(JournalSignatureOffset, JournalSignatureBytes, JournalSignature);
  PutNumber(bytes, JournalMasterOffset, journal.masterBytes, JournalLengthBytes);
  PutNumber(bytes, JournalAnswerOffset, journal.answerBytes, JournalLengthBytes);
  PutNumber(bytes, JournalDeviceOffset, journal.answerDevice, JournalLengthBytes);
  PutNumber(bytes, JournalInodeOffset, journal.answerInode, JournalLengthBytes);
  PutNumber(bytes, JournalCheckOffset, JournalCheck(bytes), JournalCheckBytes);
  return bytes;
}

bool DecodeMoveJournal(std::string_view bytes, MoveJournal& journal) {
  // A journal of today's layout cut short at 28 bytes reads as an old one
  // only when its check happens to fit (one in 2^32); even then nothing is
  // lost, as the recovery acts only on what the files show.
  const bool old = bytes.size() == MoveJournal::OldBytes;
  const std::size_t checkOffset = old ? OldJournalCheckOffset : JournalCheckOffset;
  if ((!old && bytes.size() != MoveJournal::Bytes) ||
      bytes.substr(JournalSignatureOffset, JournalSignatureBytes) != JournalSignature ||
      GetNumber(bytes, checkOffset, JournalCheckBytes) != JournalCheck(bytes, checkOffset))
    return false;
  journal = {};
  journal.masterBytes = GetNumber(bytes, JournalMasterOffset, JournalLengthBytes);
  journal.answerBytes = GetNumber(bytes, JournalAnswerOffset, JournalLengthBytes);
  journal.identityNoted = !old;
  if (old) return true;
  journal.answerDevice = GetNumber(bytes, JournalDeviceOffset, JournalLengthBytes);
  journal.answerInode = GetNumber(bytes, JournalInodeOffset, JournalLengthBytes);
  return true;
}

}  // namespace upgrade
