// The startup commands that fill the settings record `opt`: defaults, the
// system and user startup files, and the command table the driver shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/options.h"

// The one writable handle on the settings behind `opt`.  For start-up only:
// the command line, the startup files and the settings the driver derives
// from them, all before the first retrieval.  The layers below this one
// cannot name it; a test sets up its case through it.
options &writable_settings();

// Zero-fills opt and stores the defaults (reads "no_proxy" from the environment).
void defaults();
// The system startup file, fixed at build time by the install prefix.
const char *system_tuvorc();
// defaults(), then the system startup file, then the user startup file.
void initialize();
// The user startup file to run, or none; may end the program (bad TUVORC).
std::optional<std::string> tuvorc_file_name();
// Longest startup-file line read; a longer one is reported as a bad line.
// A command and its value (a header, a URL list name) fit many times over.
constexpr std::size_t MAX_STARTUP_LINE = 16384;

// Runs every line of one startup file, reporting bad lines and going on.
void run_tuvorc(const std::string &path);
// 1: a known command (name normalised, value trimmed); 0: malformed or unknown;
// -1: blank or comment (outputs untouched).
int parse_line(const std::string &line, std::string &name, std::string &value);
// Looks the command up and runs its setter; 1 on success, 0 on failure.
int setval(const char *name, const char *value);
// A value the command accepts, to show beside a refused one; none for an
// unknown command or one that accepts any text.
const char *example_value(const char *name);
// 1 when the text is acceptable as an extra request header line.
int check_user_specified_header(const std::string &text);
// The value of a text of ASCII digits; -1 when empty or anything else.
int myatoi(const char *text);
// Closes the output document if it is open.
void cleanup();
