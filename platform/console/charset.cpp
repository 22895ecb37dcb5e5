// Code page 437 as the terminal's charset shows it: the UTF-8 glyphs, the
// ASCII stand-ins, and the choice of the charset from GT_CHARSET and the
// locale.
#include "platform/console/console.h"
#include "platform/console/glyphs.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <array>

namespace console {

namespace {

// Code page 437 as Unicode code points; 0x00 is the blank the PC shows.
constexpr std::array<char32_t, 256> Cp437CodePoints = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Every code point above is below U+10000: at most three UTF-8 bytes.
struct Utf8Glyph {
  // Bytes past length stay zero and are not part of the glyph, so readers must go by length and
  // not look for a terminator.
  std::array<char, 3> bytes{};
  std::size_t length = 0;
};

// Encodes each code point by its size into one, two or three bytes, at the index of its code page
// 437 byte.
constexpr std::array<Utf8Glyph, 256> MakeUtf8Table() {
  std::array<Utf8Glyph, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const char32_t c = Cp437CodePoints[i];
    Utf8Glyph& g = table[i];
    // Byte 0x00 takes this branch as U+0020, so its glyph is a space of length 1 and no entry is
    // left empty.
    if (c < 0x80) {
      g.bytes[0] = static_cast<char>(c);
      g.length = 1;
    } else if (c < 0x800) {
      // Byte 0x82 is U+00E9: 0xC0 | 0x03 gives C3 and 0x80 | 0x29 gives A9.
      g.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      g.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      g.length = 2;
    } else {
      // Byte 0xC4 is U+2500: the top four bits give E2, the middle six 94 and the low six 80.
      g.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      g.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      g.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      g.length = 3;
    }
  }
  return table;
}

// Built at compile time and never changed, so views into it stay valid for the whole run.
constexpr std::array<Utf8Glyph, 256> Utf8Glyphs = MakeUtf8Table();

// The ASCII stand-in of a code page 437 glyph outside 0x20 to 0x7E.
char StandIn(unsigned char byte) {
  if (byte == 0x00 || byte == 0xFF) return ' ';
  if (byte == 0xC4) return '-';
  if (byte == 0xCD) return '=';
  if (byte == 0xB3 || byte == 0xBA) return '|';
  // The range also holds 0xBA, 0xC4 and 0xCD, so the tests for the straight lines must come first;
  // after them only corners, tees and crossings are left.
  if (byte >= 0xB4 && byte <= 0xDA) return '+';
  if ((byte >= 0xB0 && byte <= 0xB2) || (byte >= 0xDB && byte <= 0xDF)) return '#';
  // Control glyphs, accented letters, Greek and mathematical signs end here.
  return '?';
}

}  // namespace

// UTF-8 is tested first because there even bytes below 0x20 have a glyph. In the other charsets
// printable ASCII passes unchanged and each other byte becomes exactly one char, which keeps
// columns aligned.
void Append(std::string& out, unsigned char byte, Charset charset) {
  if (charset == Charset::Utf8) {
    const Utf8Glyph& g = Utf8Glyphs[byte];
    out.append(g.bytes.data(), g.length);
  } else if (byte >= 0x20 && byte < 0x7F) {
    out += static_cast<char>(byte);
  } else if (charset == Charset::Cp437) {
    // The letters 0x80 to 0x9F are C1 controls to a terminal that reads
    // 8-bit controls.
    out += byte == 0x00 ? ' ' : byte < 0xA0 ? '?' : static_cast<char>(byte);
  } else {
    out += StandIn(byte);
  }
}

// The view points into the static table, so the caller need not copy it; a byte cannot index past
// the 256 entries.
std::string_view Cp437ToUtf8(unsigned char byte) {
  const Utf8Glyph& g = Utf8Glyphs[byte];
  return {g.bytes.data(), g.length};
}

std::string Cp437ToUtf8(std::string_view bytes) {
  return Translate(bytes, Charset::Utf8);
}

std::string Translate(std::string_view bytes, Charset charset) {
  std::string out;
  // A lower bound: every byte gives at least one char, and UTF-8 may need up to three.
  out.reserve(bytes.size());
  for (const char b : bytes) Append(out, static_cast<unsigned char>(b), charset);
  return out;
}

// Asks a locale object of its own, so the process's global locale stays as it is.
Charset LocaleCharset() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return Charset::LineDrawing;
  // Copied before freelocale, which may invalidate the string that nl_langinfo_l returns.
  std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  // Plain ASCII folding, so that "utf-8" and "UTF-8" compare equal whatever the locale.
  for (char& c : codeset) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (codeset == "UTF-8" || codeset == "UTF8") return Charset::Utf8;
  if (codeset == "IBM437" || codeset == "CP437") return Charset::Cp437;
  return Charset::LineDrawing;
}

// A recognised setting wins over the locale; a null or unknown one falls back to it. Case is
// ignored, so "CP437" selects Cp437.
Charset ChooseCharset(const char* setting, Charset locale) {
  if (setting == nullptr) return locale;
  std::string word = setting;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "utf-8" || word == "utf8") return Charset::Utf8;
  if (word == "cp437") return Charset::Cp437;
  // Ascii can only come from the setting, since LocaleCharset does not return it.
  if (word == "ascii") return Charset::Ascii;
  return locale;
}

Charset ProcessCharset() {
  // The locale is looked up even when the setting then decides.
  return ChooseCharset(getenv("GT_CHARSET"), LocaleCharset());
}

}  // namespace console
