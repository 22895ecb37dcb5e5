// A message template: the input is the template file, read into its form as
// the message stage reads it (sender, subject, text; fewer than two lines is
// failure 62), and each of its lines is expanded with names that themselves
// hold the macros. A line without macros stays as it is; expanding changes
// each macro once at most, so the length moves by one at most.
#include <algorithm>

#include "fuzz/support.h"
#include "upgrade/rules/messages.h"

namespace {

constexpr std::size_t TemplateBufferBytes = 64 * 1024;  // as the message stage reads

void RequireExpansion(std::string_view line) {
  const std::string out = upgrade::ExpandMacros(line, "@CITY@", "@FIRST@");
  const bool macros = line.find("@FIRST@") != std::string_view::npos ||
                      line.find("@CITY@") != std::string_view::npos;
  gtfuzz::Require(macros || out == line, "a line without macros changed");
  gtfuzz::Require(!macros || out.size() == line.size() - 1 || out.size() == line.size() ||
                      out.size() == line.size() + 1,
                  "more than the macros changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = gtfuzz::Bytes(data, size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = std::min(input.find('\n', start), input.size());
    RequireExpansion(input.substr(start, end - start));
    start = end + 1;
  }

  gtfuzz::Sandbox& sandbox = gtfuzz::TheSandbox();
  sandbox.Write("ACCESS5.ALL", input);
  upgrade::MessageTemplate form;
  const bool read = gtfuzz::ApplyRule([&] {
    dos::File file = dos::File::Open("D:\\GT\\ACCESS5.ALL", dos::Mode::Input,
                                     dos::Share::Compatibility, sandbox.Env());
    dos::TextReader reader(file, TemplateBufferBytes);
    form = upgrade::ReadMessageTemplate(reader);
    file.Close();
  });
  if (!read) return 0;
  const auto plain = [](const std::string& line) {
    return line.find('\r') == std::string::npos && line.find('\n') == std::string::npos;
  };
  gtfuzz::Require(plain(form.fromLine) && plain(form.subjectLine) &&
                      std::all_of(form.textLines.begin(), form.textLines.end(), plain),
                  "a line of the template's form holds a line end");
  for (const std::string& line : form.textLines) RequireExpansion(line);
  return 0;
}
