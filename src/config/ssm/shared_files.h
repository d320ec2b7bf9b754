// The shared credentials and config files (INI text) and the profile they
// describe.
//
// Files: AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials) and
// AWS_CONFIG_FILE (default ~/.aws/config); the profile is AWS_PROFILE or
// "default". In the credentials file a profile's section is its bare name;
// in the config file it is "profile NAME" ("default" may also stand bare).
// For the same key the credentials file wins over the config file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/ssm/environment.h"
#include "core/errors/errors.h"

namespace tw::config::ssm {

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

// Sections by name, each a map of lower-cased keys to trimmed values.
// Lines starting with '#' or ';' are comments; indented lines under a key
// (nested settings) are ignored; a key repeated later wins. Lines that fit
// no form are ignored, as are keys before the first section.
IniFile ParseIni(std::string_view text);

struct Profile {
  std::string name;
  bool explicitly_named = false;  // AWS_PROFILE was set
  bool found = false;             // a section for it exists in either file
  Section settings;               // merged: credentials file over config file
};

// Reads both files (a missing or unreadable file counts as empty).
Profile LoadProfile(const Env& env);

// The merge of the two files' texts for `name` (no file access).
Profile ProfileFromTexts(const std::string& name, std::string_view credentials_text,
                         std::string_view config_text);

}  // namespace tw::config::ssm
