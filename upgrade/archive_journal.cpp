// ANSWER<N>.JNL, the journal of a move, byte by byte (archive.h).
#include "upgrade/archive.h"

#include <string_view>

#include "gtfiles/little_endian.h"
#include "upgrade/record_check.h"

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
constexpr std::size_t JournalCheckBytes = RecordCheckBytes;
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

}  // namespace

std::string EncodeMoveJournal(const MoveJournal& journal) {
  std::string bytes(MoveJournal::Bytes, '\0');
  bytes.replace(JournalSignatureOffset, JournalSignatureBytes, JournalSignature);
  gtfiles::PutLittleEndian(bytes, JournalMasterOffset, journal.masterBytes, JournalLengthBytes);
  gtfiles::PutLittleEndian(bytes, JournalAnswerOffset, journal.answerBytes, JournalLengthBytes);
  gtfiles::PutLittleEndian(bytes, JournalDeviceOffset, journal.answerDevice, JournalLengthBytes);
  gtfiles::PutLittleEndian(bytes, JournalInodeOffset, journal.answerInode, JournalLengthBytes);
  PutRecordCheck(bytes, JournalCheckOffset);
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
      !RecordCheckHolds(bytes, checkOffset))
    return false;
  journal = {};
  journal.masterBytes = gtfiles::GetLittleEndian(bytes, JournalMasterOffset, JournalLengthBytes);
  journal.answerBytes = gtfiles::GetLittleEndian(bytes, JournalAnswerOffset, JournalLengthBytes);
  journal.identityNoted = !old;
  if (old) return true;
  journal.answerDevice = gtfiles::GetLittleEndian(bytes, JournalDeviceOffset, JournalLengthBytes);
  journal.answerInode = gtfiles::GetLittleEndian(bytes, JournalInodeOffset, JournalLengthBytes);
  return true;
}

}  // namespace upgrade
