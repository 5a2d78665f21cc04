// Configuration: one process-wide store that names a TOML file, finds it in
// a list of directories, reads it once and answers keys case-insensitively.
//
//   ConfigSetup("config.toml", "./");   // first thing in main; reads nothing
//   std::string loc;
//   std::string err = GetConfig(loc);   // reads the file; "" or the fatal line
//   std::string host = GetAPIHost();    // "pokeapi.co" unless the file says
//   std::string ops = GetAdminAddress(); // "" unless the file says
//   Settings now; err = ReadSettingsAgain(now); // the file read again (reload)
//
// Errors: every call that can fail returns its error as text, "" on success;
// nothing here ends the process (main writes the fatal line).
//
// Search: in each directory, in the order added, the name followed by "." and
// each of json toml yaml yml properties props prop hcl tfvars dotenv env ini,
// then the bare name. A candidate counts when stat(2) succeeds and it is not a
// directory. The file found is parsed as TOML whatever its extension; a
// leading UTF-8/16/32 byte-order mark is skipped. A document whose tables
// nest more than 2000 deep (a level per dot of a header or dotted key and per
// array or inline table, followed across lines) is refused as a parse error
// where it passes that depth: the reader would exhaust the stack.
//
// Keys of the top level and of nested tables are lower-cased when read, rune
// by rune as Go's strings.ToLower does (U+0130 "İ" becomes "i"; tables inside
// arrays keep theirs); lookups lower-case the key too, and a "." in a key
// walks nested tables. Values as text: strings unchanged,
// integers in decimal, floats in shortest decimal without exponent, booleans
// "true"/"false", tables and arrays empty, dates and times as TOML writes them.
//
// The error texts (main writes each as a fatal line, exit status 1):
//   "fatal error config file in infrastructure: Config File \"N\" Not Found in \"[D1 D2]\""
//   "fatal error config file in infrastructure: open PATH: reason"  (or read)
//   "fatal error config file in infrastructure: While parsing config: (L, C): reason"
//   "KEY variable was not set!\nAborting application start!"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>


namespace quorvane::infrastructure {

// The configuration record the web application holds.
struct ApplicationEnvironment {
    std::string TemplateLocation;
};

// Names the file (an empty name keeps the old one; a new name forgets the
// file found before), sets the type "toml" and adds `dir` to the search list
// ($VAR and ${VAR} expanded, made absolute against the working directory,
// cleaned; the working directory is $PWD when that is absolute and names the
// same directory as ".", so one entered through a symlink keeps its name; empty or repeated directories add nothing, nor does a relative one
// while the working directory cannot be named, as when it was deleted: the
// search then fails with "Not Found in \"[]\"").
void ConfigSetup(std::string_view name, std::string_view dir);

// Reads the file, checks the required keys (none) and sets
// `templateLocation` to TemplateLocation as text ("" when absent). Returns
// the error line above ("fatal error config file in infrastructure: ...")
// or "".
[[nodiscard]] std::string GetConfig(std::string& templateLocation);

// Reads the file if ConfigSetup named one and it was not read yet (a caller
// that supplies its own configuration record skips GetConfig but still needs
// the keys below). Returns the error line as GetConfig does, or "".
[[nodiscard]] std::string LoadConfig();

// At the first key the configuration does not set, returns
// "KEY variable was not set!\nAborting application start!"; else "".
[[nodiscard]] std::string ValidateVariablesAreSet(const std::vector<std::string>& keys);

// The key APIHost of the file read, as text; "pokeapi.co" when absent or
// empty, or when nothing was read.
std::string GetAPIHost();

// The key AdminAddress as text ("127.0.0.1:9180"); "" when absent or empty,
// which means no operator's listener.
std::string GetAdminAddress();

// The settings as the file holds them now.
struct Settings {
    std::string TemplateLocation;
    std::string APIHost;       // "pokeapi.co" when absent or empty
    std::string AdminAddress;
};

// Finds and reads the file again, by the name and directories that
// ConfigSetup gave the process-wide store, into a store of its own: the
// process-wide store is not changed. Returns the error text ("Config File
// ... Not Found in ...", "While parsing config: ...", the system's
// description of a failed read), or "" with `out` filled.
[[nodiscard]] std::string ReadSettingsAgain(Settings& out);

// The store behind the functions above; usable on its own (tests).
class ConfigStore {
public:
    ConfigStore();
    ~ConfigStore();
    ConfigStore(ConfigStore&&) noexcept;
    ConfigStore& operator=(ConfigStore&&) noexcept;

    void SetConfigName(std::string_view name);
    void SetConfigType(std::string_view type);
    void AddConfigPath(std::string_view dir);
    const std::vector<std::string>& ConfigPaths() const { return paths_; }
    bool Named() const { return !name_.empty(); }
    const std::string& ConfigName() const { return name_; }
    const std::string& ConfigType() const { return type_; }
    bool Read() const { return values_ != nullptr; }

    // Finds and reads the file; returns the error text, or "" on success.
    [[nodiscard]] std::string ReadInConfig();
    // Parses `content` as the file's text (byte-order mark skipped); the
    // error text or "".
    [[nodiscard]] std::string ReadFromText(std::string_view content);

    bool IsSet(std::string_view key) const;
    std::string GetString(std::string_view key) const;

private:
    const toml::node* Find(std::string_view key) const;

    std::string name_;
    std::string type_;
    std::vector<std::string> paths_;
    std::string file_;  // the file found, once found
    std::unique_ptr<toml::table> values_;
};

// The process-wide store.
ConfigStore& Store();

// Pieces with rules of their own, exposed for tests.
std::string ExpandEnv(std::string_view s);      // $VAR, ${VAR}
std::string NodeToText(const toml::node& n);    // the conversions above
std::string FormatFloat(double d);              // shortest, no exponent
toml::table LowerKeys(const toml::table& t);    // the key lower-casing

}  // namespace quorvane::infrastructure
