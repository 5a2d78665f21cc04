// template-render's logic as a function, so that tests can run it in-process:
// the flags, data conversions, outputs and exit statuses of the reference
// engine's command-line tool (shared/tools/gotemplate-oracle).
//
//   template-render [--data FILE.json] [--as generic|pagedata] [--exec NAME] [--repeat N] FILE...
//
// Exit 0 on success; 1 and "parse: TEXT" when the set does not parse; 2 and
// "exec: TEXT" when execution fails (the bytes written before the error are
// still printed); 3 for bad usage or unreadable data ("data: TEXT").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/domain/quorvane/Records.hpp"
#include "tmpl/program.hpp"

namespace template_render {

using FuncMap = tmpl::FuncMap;

struct Result {
    std::string out;   // stdout
    std::string err;   // stderr
    int status = 0;
};

Result Run(const std::vector<std::string>& args);

// The oracle's three page helpers (GetCurrentYear, GetPrevPagePokemons,
// GetNextPagePokemons) as a function table.
FuncMap PageFunctions();

// Decodes JSON text into the page record as --as pagedata does (Go's
// json.Unmarshal rules); false and *err ("json: ...") on failure.
bool LoadPageData(const std::string& json, quorvane::PageData& page, std::string* err);

// Decodes JSON text as --as generic does (maps, lists, int64 where an integer
// fits, else float64); false and *err (simdjson's text) on failure.
bool LoadGenericData(const std::string& json, tmpl::Json& out, std::string* err);

}  // namespace template_render
