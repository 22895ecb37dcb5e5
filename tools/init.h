// gtview init: a starting QUORVANE.CNF and the templates of one
// questionnaire, written into a GT directory by quorvane's own rules for
// their names and lines, never over a file that is there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "upgrade/rules/config.h"

namespace tools {

// What the files say. Every directory is a Linux path or a DOS path
// (D:\GT with DOS_DRIVE_D set), written into QUORVANE.CNF as given.
struct InitOptions {
  std::string gtDir;                // the GT directory (GTPATH)
  std::string questionnaire = "1";  // N of ACCESS<N>.NON, .SOM, .ALL, .PUB
  std::string sysopName = "Sysop";  // line 8, and the sender of the templates
  std::string hostVersion = "16";   // line 9
  // Lines 3 to 5; when not given, PUBLIC, USERS and SYSOP in the GT
  // directory.
  std::optional<std::string> publicBase, userBase, sysopBase;
  // In LAN mode (line 6 LAN), line 7: the directory of the shared USER.CTL;
  // without it line 6 is empty and line 7 the GT directory.
  std::optional<std::string> lanUserDir;
};

// Why the options cannot make a configuration that quorvane takes (a
// questionnaire word that is no part of a file name, a host version without
// a body rule, an empty name or directory); empty when they can.
std::string InitProblem(const InitOptions& options);

// The nine lines of QUORVANE.CNF.
upgrade::ConfigurationText StartingConfiguration(const InitOptions& options);

// A file that init writes: its DOS path (the GT directory's name + "\" +
// the file's, as quorvane forms it) and its lines.
struct StartingFile {
  std::string path;
  std::vector<std::string> lines;
};
// QUORVANE.CNF and ACCESS<N>.NON, .SOM, .ALL and .PUB, in that order.
std::vector<StartingFile> StartingFiles(const InitOptions& options);

// What happened to one file: written, or kept as it was.
struct InitResult {
  std::string path;
  bool written;
};
// Writes each file that is not there (in any letter case, or as a link),
// its lines ended by CR LF, created exclusively (O_EXCL, no link followed)
// and, when gtview runs as root, owned by the GT directory's owner. A
// directory that is not there, or a file that cannot be written, throws
// std::runtime_error with the path and the cause.
std::vector<InitResult> WriteStartingFiles(const InitOptions& options, const dos::Environment& env);

}  // namespace tools
