// The last header of MESSAGE.CTL and the header that follows it: the input
// (after its first byte) is the header file, the first byte gives the
// weekday code and the time of day of the new header. The next number is the
// last one plus one while that can be stored (1 to 32767), failure 5
// otherwise; the new header carries that number, the fields taken from the
// last header and the weekday code, in 128 bytes.
#include "fuzz/support.h"
#include "upgrade/rules/msgbase.h"

namespace {

using upgrade::MessageHeader;

// The three text fields of a header, as texts for the next one.
upgrade::MessageFields FieldsOf(const MessageHeader& last, bool addressed) {
  return {last.field(MessageHeader::FromNameOffset, MessageHeader::TextFieldBytes),
          last.field(MessageHeader::ToNameOffset, MessageHeader::TextFieldBytes),
          last.field(MessageHeader::SubjectOffset, MessageHeader::TextFieldBytes), addressed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  if (input.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);
  const std::size_t records = input.size() / MessageHeader::Bytes;
  if (records < 1) return 0;  // no last header: the writer fails with 63
  MessageHeader last;
  input.copy(reinterpret_cast<char*>(last.bytes.data()), last.bytes.size(),
             (records - 1) * MessageHeader::Bytes);

  int number = 0;
  const bool numbered =
      gtfuzz::ApplyRule([&] { number = upgrade::NextMessageNumber(last.number()); });
  gtfuzz::Require(numbered == (last.number() < upgrade::HighestMessageNumber),
                  "a next number refused that can be stored, or one given that cannot");
  if (!numbered) return 0;
  gtfuzz::Require(number == last.number() + 1, "the next number is not the last one plus one");

  const upgrade::MessageFields fields = FieldsOf(last, (flags & 1) != 0);
  wallclock::DateTime now = wallclock::MakeDateTime(1994, 5, 2, static_cast<int>(flags % 24),
                                                    static_cast<int>(flags % 60), 59);
  now.hundredths = static_cast<int>(flags % 100);
  const int weekdayCode = upgrade::WeekdayCode(static_cast<int>(flags % 7) + 1);
  const MessageHeader header = upgrade::BuildMessageHeader(number, fields, now, weekdayCode);
  gtfuzz::Require(header.number() == number, "the new header does not carry its number");
  gtfuzz::Require(header.field(MessageHeader::FromNameOffset, MessageHeader::TextFieldBytes) ==
                          upgrade::TextField(fields.fromText) &&
                      header.field(MessageHeader::ToNameOffset, MessageHeader::TextFieldBytes) ==
                          upgrade::TextField(fields.toText) &&
                      header.field(MessageHeader::SubjectOffset, MessageHeader::TextFieldBytes) ==
                          upgrade::TextField(fields.subjectText),
                  "a text field of the new header is not its text");
  gtfuzz::Require(header.bytes[MessageHeader::WeekdayOffset] == weekdayCode,
                  "the new header does not carry the weekday code");
  gtfuzz::Require(header.bytes[MessageHeader::AddressedFlagOffset] == (fields.addressed ? 1 : 0),
                  "the addressed flag is not the poster's");
  return 0;
}
