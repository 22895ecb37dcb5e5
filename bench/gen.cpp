// Makes the large host files the benchmarks run on:
//   gt-benchgen users <file> <records>     USER.CTL, JOHN SMITH in record 2
//   gt-benchgen answers <file> <lines>     ANSWER<N>.BBS, JOHN SMITH's block last
//   gt-benchgen headers <file> <records>   MESSAGE.CTL numbered 1.. (modulo 30000)
//   gt-benchgen nodes <file> <nodes>       USER.CTL of a LAN board: SYSOP, then for
//                                          node k SOMEONE K<kkk> and the caller NODE K<kkk>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t UserRecordBytes = 176;
constexpr std::size_t HeaderBytes = 128;

void UserRecord(std::string& out, const std::string& name, char level) {
  std::string r(UserRecordBytes, '\0');
  r.replace(1, name.size(), name);
  r.replace(71, 4, "Town");
  r[134] = level;
  out += r;
}

int Users(std::FILE* f, long records) {
  std::string block;
  for (long i = 1; i <= records; ++i) {
    UserRecord(block,
               i == 2 ? "JOHN SMITH" : (i == 1 ? "SYSOP" : "CALLER NUMBER " + std::to_string(i)),
               'A');
    if (block.size() >= (1 << 20) || i == records) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return 1;
      block.clear();
    }
  }
  return 0;
}

int Answers(std::FILE* f, long lines) {
  std::string block;
  long written = 0;
  for (long caller = 1; written < lines - 6; ++caller) {
    block += "<< CALLER NUMBER " + std::to_string(caller) + " >>\r\n";
    block += "Yes, I have a modem\r\nBlue\r\nSomewhere far away\r\n.\r\n";
    written += 5;
    if (block.size() >= (1 << 20)) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return 1;
      block.clear();
    }
  }
  block += "<< JOHN SMITH >>\r\nYes\r\nGreen\r\nSpringfield\r\n.\r\n";
  return std::fwrite(block.data(), 1, block.size(), f) == block.size() ? 0 : 1;
}

int Nodes(std::FILE* f, long nodes) {
  std::string block;
  UserRecord(block, "SYSOP", 'Z');
  for (long k = 1; k <= nodes; ++k) {
    // Three digits: no caller's name is the start of another's.
    char number[24];
    std::snprintf(number, sizeof number, "%03ld", k);
    UserRecord(block, std::string("SOMEONE K") + number, 'A');
    UserRecord(block, std::string("NODE K") + number, 'A');
  }
  return std::fwrite(block.data(), 1, block.size(), f) == block.size() ? 0 : 1;
}

int Headers(std::FILE* f, long records) {
  std::string block;
  for (long i = 1; i <= records; ++i) {
    std::string h(HeaderBytes, '\0');
    long number = (i - 1) % 30000 + 1;
    h[1] = static_cast<char>(number % 256);
    h[2] = static_cast<char>(number / 256);
    h.replace(3, 7, "Someone");  // in place: the record stays 128 bytes
    block += h;
    if (block.size() >= (1 << 20) || i == records) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return 1;
      block.clear();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gt-benchgen users|answers|headers|nodes <file> <count>\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f) {
    std::perror(argv[2]);
    return 1;
  }
  long count = std::strtol(argv[3], nullptr, 10);
  int rc = 2;
  if (!std::strcmp(argv[1], "users")) rc = Users(f, count);
  if (!std::strcmp(argv[1], "answers")) rc = Answers(f, count);
  if (!std::strcmp(argv[1], "headers")) rc = Headers(f, count);
  if (!std::strcmp(argv[1], "nodes")) rc = Nodes(f, count);
  if (std::fclose(f) != 0) rc = 1;
  return rc;
}
