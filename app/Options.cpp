/*
 * Turns command-line words into a Parameters record by matching them against the option table.
 * Each word that starts with a hyphen is split at '=' into name and value, then matched either
 * exactly or as a prefix of exactly one entry with the same number of hyphens. ParamParser applies
 * the match: it sets commands and fields and counts every error it prints. Words that match
 * nothing, carry a value they must not, or lack one are named as ignored and count as no error. A
 * help option ends parsing at once; otherwise the result is 1 when any error was counted.
 */
#include "app/Options.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/AppInfo.h"
#include "common/aDirectory.h"
#include "platform/unix/Log.h"
#include "updater/ShownText.h"
#include "updater/UpdaterDisplayInterface.h"

// ParamParser dispatches on the second character of an entry's text, so a new command or parameter
// needs a letter that no entry of its kind already uses; --json is the one parameter checked by
// its full text before that switch.
const OptionEntry g_rgOptions[] = {
    {OPTION_COMMAND, "-B", ARGUMENT_NONE},
    {OPTION_COMMAND, "-L", ARGUMENT_NONE},
    {OPTION_COMMAND, "-D", ARGUMENT_NONE},
    {OPTION_COMMAND, "-G", ARGUMENT_NONE},
    {OPTION_COMMAND, "-I", ARGUMENT_NONE},
    {OPTION_COMMAND, "-U", ARGUMENT_NONE},
    {OPTION_COMMAND, "-OVERRIDE", ARGUMENT_NONE},
    {OPTION_COMMAND, "-N", ARGUMENT_NONE},
    {OPTION_COMMAND, "-Y", ARGUMENT_NONE},
    {OPTION_COMMAND, "-C", ARGUMENT_NONE},
    {OPTION_COMMAND, "-J", ARGUMENT_NONE},
    {OPTION_HELP, "-h", ARGUMENT_NONE},
    {OPTION_HELP, "-H", ARGUMENT_NONE},
    {OPTION_PARAMETER, "-n", ARGUMENT_NONE},
    {OPTION_PARAMETER, "-X", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-Z", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-m", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-i", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-b", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-d", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-t", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-f", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-r", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-s", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-o", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-e", ARGUMENT_NONE},
    {OPTION_PARAMETER, "-l", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-k", ARGUMENT_REQUIRED},
    {OPTION_PARAMETER, "-u", ARGUMENT_REQUIRED},
    {OPTION_HELP, "--help", ARGUMENT_NONE},
    {OPTION_HTTP, "--http", ARGUMENT_NONE},
    {OPTION_HTTPS, "--https", ARGUMENT_NONE},
    {OPTION_PARAMETER, "--json", ARGUMENT_NONE},
    {OPTION_END, nullptr, ARGUMENT_NONE},
};

namespace {

// Prefix matching compares only words and entries with equal counts, so "-h" can never stand for
// "--help" and the reverse.
size_t leading_hyphens(const char* text) {
  size_t n = 0;
  while (text[n] == '-') ++n;
  return n;
}

// Reads text as a 32-bit unsigned number in the given base when every
// character is one of digits; see _get_hex_arg.
uint32_t digits_value(const char* text, char** end, const char* digits, int base) {
  // With a null text or end pointer, *end stays as the caller set it; callers start it at null and
  // treat null as failure.
  if (end == nullptr || text == nullptr) return 0;
  size_t len = strlen(text);
  // Any character outside the set rejects the whole text; an empty text passes, sets *end and
  // reads as 0, which is why -b also tests for an empty value.
  if (strspn(text, digits) != len) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    const unsigned digit = (c >= '0' && c <= '9')   ? static_cast<unsigned>(c - '0')
                           : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                                                    : static_cast<unsigned>(c - 'A' + 10);
    // The 64-bit accumulator holds one step past 32 bits before the check, e.g. hex "FFFFFFFF"
    // gives 0xFFFFFFFF while "100000000" gives 0.
    value = value * static_cast<uint64_t>(base) + digit;
    // A number too long for 32 bits would otherwise wrap into another,
    // valid-looking serial or build number.
    if (value > UINT32_MAX) return 0;
  }
  *end = const_cast<char*>(text + len);
  return static_cast<uint32_t>(value);
}

// The rates the usage text lists for -o.
bool _is_listed_baud_rate(uint32_t rate) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t r : kRates) {
    if (r == rate) return true;
  }
  return false;
}

// An option word the parser passes over: said on standard error, so that a
// mistyped option is not silently without effect.
void _warn_ignored(UpdaterDisplayInterface& display, const char* word, const char* why) {
  // This does not go through error(), so an ignored word never raises the exit status.
  display.message(UpdaterDisplayInterface::ERROR, "Warning: ignored option [%s]: %s", ShownText(word).c_str(), why);
}

// Why a word that matches no entry was passed over.
const char* _unmatched_reason(const std::string& name) {
  // Counts entries with equal hyphens that the name is a strict prefix of, as _match_option does;
  // "--h" fits both --help and --http and so is ambiguous.
  int candidates = 0;
  const size_t hyphens = leading_hyphens(name.c_str());
  for (const OptionEntry* entry = g_rgOptions; entry->id != OPTION_END; ++entry) {
    if (leading_hyphens(entry->text) == hyphens && strlen(entry->text) > name.size() &&
        strncmp(entry->text, name.c_str(), name.size()) == 0)
      ++candidates;
  }
  if (candidates > 1) return "it is ambiguous; write the option out in full";
  // "-DU" or "-d40F5849A": an option followed by more text in the same word.
  if (hyphens == 1 && name.size() > 2) {
    const std::string head = name.substr(0, 2);
    const OptionEntry* entry = _match_option(head.c_str());
    // The head must itself be an option: "-Ox" has the head "-O", which fits -OVERRIDE only as a
    // prefix, so the word gets the last reason.
    if (entry != nullptr && strcmp(entry->text, head.c_str()) == 0) {
      return entry->argument == ARGUMENT_REQUIRED
                 ? "a value is given after a space or \"=\" (-d 40F5849A or -d=40F5849A)"
                 : "options are given one per word (-D -U, not -DU)";
    }
  }
  return "it is not an option of this tool (see --help)";
}

// When the text is shorter than the prefix, the compared part is shorter too and never equals it,
// so a short text never matches.
bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Removes a leading "0x" or "0X"; true when there was one.
bool strip_hex_prefix(std::string& text) {
  // Only the first two characters are looked at; "0x" alone becomes empty, which then reads as 0
  // and is rejected as a serial.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.erase(0, 2);
    return true;
  }
  return false;
}

// Applies matched options to the Parameters record. Failures are printed through error(), which
// counts them for finish().
class ParamParser {
 public:
  ParamParser(UpdaterDisplayInterface& display, Parameters& params) : display_(display), params_(params) {}

  // -h and -H never reach this switch because _get_params handles OPTION_HELP itself; -OVERRIDE
  // arrives here as 'O'.
  void command(const OptionEntry& entry) {
    switch (entry.text[1]) {
      case 'B': params_.commands.Set(CMD_BUILDS); break;
      case 'C': params_.commands.Set(CMD_CHECK); break;
      case 'D': params_.commands.Set(CMD_DISCOVER); break;
      case 'G': params_.commands.Set(CMD_GET); break;
      case 'I': params_.commands.Set(CMD_INFO); break;
      case 'J': params_.commands.Set(CMD_JWT); break;
      case 'L': params_.commands.Set(CMD_LOCAL); break;
      case 'N': params_.commands.Set(CMD_FINGERPRINT); break;
      case 'U': params_.commands.Set(CMD_UPDATE); break;
      case 'O': params_.overrideModelCheck = true; break;
      default: error().message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", entry.text); break;
    }
  }

  void parameter(const OptionEntry& entry, const std::string& value) {
    if (strcmp(entry.text, "--json") == 0) {
      params_.jsonOutput = true;
      return;
    }
    switch (entry.text[1]) {
      case 'X': log_mask(entry, value); break;
      case 'Z': params_.commands.Set(CMD_Z); break;
      // Any value beginning with "1" or "true" counts, e.g. "10"; "TRUE" or "yes" give false.
      case 'm': params_.useUEIBytes = starts_with(value, "1") || starts_with(value, "true"); break;
      case 'i': params_.storageDirectory = value; break;
      case 'b': {
        char* end = nullptr;
        const uint32_t build = _get_int_arg(value.c_str(), &end);
        // The number is stored even when the value is rejected, as "0", because a failed read
        // returns 0.
        params_.buildNumber = std::to_string(build);
        if (end == nullptr || value.empty()) {
          error().message(UpdaterDisplayInterface::ERROR,
                          "Invalid build number [%s]: a build number is decimal digits, such as -b 1234",
                          ShownText(value).c_str());
        }
        break;
      }
      case 'd': params_.deviceSerial = serial(value, false); break;
      case 't': transport(value); break;
      case 'f': params_.birdFile = value; break;
      case 'r': params_.routerSerial = serial(value, true); break;
      case 's': params_.serialPort = value; break;
      case 'o': {
        char* end = nullptr;
        // A rejected rate stays in baudRate; the error that is counted makes the parse fail.
        params_.baudRate = _get_int_arg(value.c_str(), &end);
        if (!_is_listed_baud_rate(params_.baudRate) || end == nullptr) {
          error().message(UpdaterDisplayInterface::ERROR,
                          "Invalid baud rate [%s]: use one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400",
                          ShownText(value).c_str());
        }
        break;
      }
      case 'e': params_.echoRecovery = true; break;
      case 'l': params_.historyMessage = value; break;
      case 'k':
        params_.logFileName = value;
        params_.logFileGiven = true;
        break;
      case 'n': params_.nFlag = true; break;
      case 'u':
        // -u, --http and --https each count as one choice; the last one given wins, and finish
        // reports more than one even when both give the same URL.
        params_.serverUrl = value;
        ++serverChoices_;
        break;
      default: break;
    }
  }

  void server(const char* url) {
    params_.serverUrl = url;
    ++serverChoices_;
  }

  int finish() {
    if (serverChoices_ > 1) {
      error().message(UpdaterDisplayInterface::ERROR,
                      "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.");
    }
    // Server choices are checked before the count is read, so two choices alone already make the
    // result 1.
    return errors_ > 0 ? 1 : 0;
  }

 private:
  // Error messages are printed where they arise; this counts them.
  UpdaterDisplayInterface& error() {
    ++errors_;
    return display_;
  }

  void log_mask(const OptionEntry& entry, const std::string& value) {
    // Set before the value is checked, so even a malformed -X value turns extended usage on.
    params_.extendedUsage = true;
    const bool hex = starts_with(value, "0x") || starts_with(value, "0X");
    char* end = nullptr;
    // With a "0x" prefix base 16 also accepts that prefix; decimal "12ab" stops at 'a'. An empty
    // value leaves end on its terminator and activates mask 0.
    params_.logMask = static_cast<uint32_t>(strtoul(value.c_str(), &end, hex ? 16 : 10));
    if (*end != '\0') {
      // Reported, but not a parse failure; the packages stay off.
      display_.message(UpdaterDisplayInterface::ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                       entry.text, end);
      return;
    }
    Log::ActivatePackage(params_.logMask);
  }

  // -d and -r: hexadecimal, with an optional "0x" prefix; 0 is not a serial.
  uint32_t serial(const std::string& value, bool router) {
    std::string digits = value;
    if (strip_hex_prefix(digits)) {
      Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                     : "Discarding '0x' serial number prefix\n");
    }
    char* end = nullptr;
    // "0x" followed by non-hex text, an empty value, a number past 32 bits and "0" all give 0 and
    // one counted error; e.g. "0x40F5849A" gives 0x40F5849A.
    const uint32_t serial = _get_hex_arg(digits.c_str(), &end);
    if (serial == 0) {
      error().message(UpdaterDisplayInterface::ERROR,
                      router ? "Invalid router serial number obtained from argument [%s]"
                             : "Invalid serial number obtained from argument [%s]",
                      digits.c_str());
    }
    return serial;
  }

  void transport(const std::string& value) {
    params_.transportGiven = true;
    // Matches by prefix and case-sensitively: "USB2" counts as USB, "TCP" and "TCPIP" as TCP/IP,
    // while "usb" is an error.
    if (starts_with(value, "USB")) {
      params_.transport = TRANSPORT_USB;
    } else if (starts_with(value, "TCP")) {
      params_.transport = TRANSPORT_TCPIP;
    } else if (starts_with(value, "RECOVER")) {
      params_.transport = TRANSPORT_RECOVER;
    } else {
      error().message(UpdaterDisplayInterface::ERROR,
                      "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", value.c_str());
      params_.transport = TRANSPORT_INVALID;
    }
  }

  UpdaterDisplayInterface& display_;
  Parameters& params_;
  int errors_ = 0;
  int serverChoices_ = 0;
};

// Keeps the text after the last '/' or '\\', e.g. "bin/Updater" gives "Updater"; a trailing
// separator gives an empty name.
std::string application_name(const char* argv0) {
  if (argv0 == nullptr) return std::string();
  const char* name = argv0;
  for (const char* p = argv0; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) {
  return digits_value(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end) { return digits_value(text, end, "0123456789", 10); }

// An exact text returns at once, even after prefix candidates were counted; otherwise exactly one
// strict-prefix candidate is needed, e.g. "-OVER" finds -OVERRIDE and a bare "-" finds nothing.
const OptionEntry* _match_option(const char* word) {
  const size_t hyphens = leading_hyphens(word);
  const size_t length = strlen(word);
  const OptionEntry* found = nullptr;
  int candidates = 0;
  for (const OptionEntry* entry = g_rgOptions; entry->id != OPTION_END; ++entry) {
    if (strcmp(entry->text, word) == 0) return entry;
    if (leading_hyphens(entry->text) != hyphens) continue;
    if (strlen(entry->text) > length && strncmp(entry->text, word, length) == 0) {
      found = entry;
      ++candidates;
    }
  }
  return candidates == 1 ? found : nullptr;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
  *params = Parameters();
  params->serverUrl = kDefaultHttpUrl;
  params->appName = application_name(argc > 0 ? argv[0] : nullptr);

  char home[2048] = "";
  // A home directory that cannot be read leaves the field empty.
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) params->homeDirectory = home;
  Log::log(DEBUG_APP, "Home directory:[%s]\n", params->homeDirectory.c_str());

  ParamParser parser(display, *params);
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    // Words without a leading hyphen are passed over silently unless an earlier option took them
    // as its value.
    if (word == nullptr || word[0] != '-') continue;

    std::string name = word;
    std::string value;
    bool valueGiven = false;
    // Splits at the first '=', so "-d=40F5849A" gives name "-d" and value "40F5849A"; an empty
    // text after '=' still counts as a value given.
    const char* equals = strchr(word, '=');
    if (equals != nullptr) {
      name.assign(word, static_cast<size_t>(equals - word));
      value = equals + 1;
      valueGiven = true;
    }

    // Ignored words change nothing, but each is named on standard error.
    const OptionEntry* entry = _match_option(name.c_str());
    if (entry == nullptr) {
      _warn_ignored(display, word, _unmatched_reason(name));
      continue;
    }
    if (entry->argument == ARGUMENT_NONE) {
      if (valueGiven) {
        _warn_ignored(display, word, "this option takes no value");
        continue;
      }
    } else if (!valueGiven) {
      // Without a usable next word the option is dropped and that word is
      // read as an option of its own.
      if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') {
        _warn_ignored(display, word, "it needs a value, and none follows it");
        continue;
      }
      // The value word is consumed here, so the loop does not read it again as an option.
      value = argv[++i];
    }

    switch (entry->id) {
      case OPTION_HELP:
        params->commands.Set(CMD_HELP);
        params->helpRequested = true;
        // Returns before finish(), so errors already printed do not raise the status and later
        // words are not read.
        return 0;
      case OPTION_HTTPS: parser.server(kDefaultHttpsUrl); break;
      case OPTION_HTTP: parser.server(kDefaultHttpUrl); break;
      case OPTION_COMMAND: parser.command(*entry); break;
      case OPTION_PARAMETER: parser.parameter(*entry, value); break;
      default: break;
    }
  }

  const int result = parser.finish();
  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->appName.c_str());
  // Logs every word, including the ones skipped or ignored above.
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] != nullptr ? argv[i] : "");
  return result;
}
