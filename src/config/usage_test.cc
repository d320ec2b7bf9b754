// Usage text, JSON usage and the Config's JSON form, compared byte for byte.
#include <gtest/gtest.h>

#include "config/config.h"

namespace tw::config {
namespace {

// A Config whose options hit the layout edges: two names at the 30-column boundary, a sensitive
// token, a hidden boolean, and a default with quotes and HTML characters that need escaping.
struct Small {
  Config cfg;
  std::string a24, b25, token, log_dir = "/var/log/tw/", strip = "x<y>&\"z\"";
  bool skip = false;
  Small() {
    cfg.name = "tw-small";
    cfg.version = Version("0.9");
    cfg.synopsis = "Line one.\nLine two.";
    cfg.config_file = "/etc/tw.conf";
    cfg.env_prefix = "TW";
    cfg.build_version = "# Built now";
    cfg.environment = std::vector<std::string>{};
    // Init runs before the options are added. The built-in options (help, help-json, version,
    // config-file, parameter-store-prefix and the hidden h and build-version) appear in every
    // listing below, all sorted by name together with the added ones.
    cfg.Init();
    // Names of 24 and 25 characters put the name-and-default part at exactly
    // 30 and 31 characters.
    cfg.Add(&a24, std::string(24, 'a'), "Exactly thirty");
    cfg.Add(&b25, std::string(25, 'b'), "Thirty-one");
    cfg.Add(&token, "api-token", "The token");
    cfg.Add(&log_dir, "log-dir", "Log directory");
    cfg.Add(&skip, "skip-certs", "Accept any certificate");
    cfg.Add(&strip, "strip-columns-regexp-insert", "Strip columns");
    // skip-certs now drops out of the listings that leave hidden options out, and api-token prints
    // as <sensitive> in the current-value table.
    cfg.Hide({"skip-certs"});
    cfg.MarkSensitive({"api-token"});
  }
};

TEST(Usage, Text) {
  Small s;
  // The parsed token must not appear anywhere in the text. log-dir shows its new value in the
  // second table while the first table keeps the default.
  ASSERT_TRUE(s.cfg.Parse({"--api-token=s3cret", "--log-dir=/tmp/logs"}).ok());
  // Trace of the layout: "  -" plus 24 letters plus ="" is 3 + 24 + 3 = 30 characters, so no
  // padding is added. The 25-letter name gives 31, so its usage drops to the next line.
  EXPECT_EQ(s.cfg.UsageText(false), R"x(tw-small is Line one.
Line two.

  -aaaaaaaaaaaaaaaaaaaaaaaa="" Exactly thirty
  -api-token=""                The token
  -bbbbbbbbbbbbbbbbbbbbbbbbb=""
                               Thirty-one
  -config-file="/etc/tw.conf"  Read configuration from this array of files
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -log-dir="/var/log/tw/"      Log directory
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -strip-columns-regexp-insert="x<y>&\"z\""
                               Strip columns
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -aaaaaaaaaaaaaaaaaaaaaaaa    ""
  -api-token                   "<sensitive>"
  -bbbbbbbbbbbbbbbbbbbbbbbbb   ""
  -config-file                 "/etc/tw.conf"
  -help                        "false"
  -help-json                   "false"
  -log-dir                     "/tmp/logs"
  -parameter-store-prefix      ""
  -strip-columns-regexp-insert "x<y>&\"z\""
  -version                     "false"
)x");
  // With hidden options shown, skip-certs and the built-in h and build-version appear as well.
  std::string all = s.cfg.UsageText(true);
  EXPECT_NE(all.find("  -skip-certs=\"false\"          Accept any certificate\n"), std::string::npos);
  // "h" is padded to the 27-character name field, which leaves 26 spaces, and the separating space
  // then comes before the quoted value.
  EXPECT_NE(all.find("  -h" + std::string(26, ' ') + " \"false\"\n"), std::string::npos);
  EXPECT_NE(all.find("  -build-version               \"false\"\n"), std::string::npos);
}

// The compact usage JSON escapes the synopsis newline as \n, leaves < > & as they are, has no
// scope fields and ends with a newline.
TEST(Usage, JSON) {
  Small s;
  EXPECT_EQ(s.cfg.UsageJSON(false, false),
            R"x({"name":"tw-small","version":"0.9","synopsis":"Line one.\nLine two.","buildVersion":"# Built now","options":[{"name":"aaaaaaaaaaaaaaaaaaaaaaaa","description":"Exactly thirty","default":""},{"name":"api-token","description":"The token","default":""},{"name":"bbbbbbbbbbbbbbbbbbbbbbbbb","description":"Thirty-one","default":""},{"name":"config-file","description":"Read configuration from this array of files","default":"/etc/tw.conf"},{"name":"help","description":"Show this usage message","default":"false"},{"name":"help-json","description":"Show this usage message as JSON","default":"false"},{"name":"log-dir","description":"Log directory","default":"/var/log/tw/"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},{"name":"strip-columns-regexp-insert","description":"Strip columns","default":"x<y>&\"z\""},{"name":"version","description":"Show version and exit","default":"false"}]}
)x");
  std::string indented = s.cfg.UsageJSON(false, true);
  const std::string head = R"x({
  "name": "tw-small",
  "version": "0.9",
  "synopsis": "Line one.\nLine two.",
  "buildVersion": "# Built now",
  "options": [
    {
)x";
  // Only the opening is compared whole; the rest is checked through one inner option and the
  // closing text.
  EXPECT_EQ(indented.substr(0, head.size()), head);
  EXPECT_NE(indented.find(R"x(
    {
      "name": "strip-columns-regexp-insert",
      "description": "Strip columns",
      "default": "x<y>&\"z\""
    },
)x"),
            std::string::npos);
  // The last 12 characters close the final option, the array and the object, followed by the
  // newline that was kept through re-indenting.
  EXPECT_EQ(indented.substr(indented.size() - 12), "    }\n  ]\n}\n");
}

TEST(Usage, ConfigAsJSON) {
  Small s;
  s.cfg.synopsis.clear();  // omitted when empty
  EXPECT_EQ(s.cfg.ToJSON(),
            R"x({"name":"tw-small","version":"0.9","buildVersion":"# Built now","options":[{"name":"aaaaaaaaaaaaaaaaaaaaaaaa","description":"Exactly thirty","default":"","scope":"public"},{"name":"api-token","description":"The token","default":"","scope":"public"},{"name":"bbbbbbbbbbbbbbbbbbbbbbbbb","description":"Thirty-one","default":"","scope":"public"},{"name":"build-version","description":"Show build version and exit","default":"false","scope":"hidden"},{"name":"config-file","description":"Read configuration from this array of files","default":"/etc/tw.conf","scope":"public"},{"name":"h","description":"Show this usage message","default":"false","scope":"hidden"},{"name":"help","description":"Show this usage message","default":"false","scope":"public"},{"name":"help-json","description":"Show this usage message as JSON","default":"false","scope":"public"},{"name":"log-dir","description":"Log directory","default":"/var/log/tw/","scope":"public"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":"","scope":"public"},{"name":"skip-certs","description":"Accept any certificate","default":"false","scope":"hidden"},{"name":"strip-columns-regexp-insert","description":"Strip columns","default":"x\u003cy\u003e\u0026\"z\"","scope":"public"},{"name":"version","description":"Show version and exit","default":"false","scope":"public"}]})x");
}

}  // namespace
}  // namespace tw::config
