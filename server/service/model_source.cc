#include "server/service/model_source.h"

#include "hub/fetch.h"
#include "hub/model_name.h"

bool names_hub_model(const std::string& text) { return is_hub_model_name(text); }

std::string model_source_name(const model_source& source) {
  return source.hub_name.empty() ? source.path : source.hub_name;
}

bool resolve_model_source(const std::string& text, bool allow_download, model_source* source,
                          std::string* error) {
  model_source resolved;
  resolved.text = text;
  if (!is_hub_model_name(text)) {
    resolved.path = text;
    *source = resolved;
    return true;
  }
  hub_model_name name;
  if (!parse_model_name(text, &name, error)) return false;
  fetch_options options;
  options.allow_download = allow_download;
  if (!fetch_model(name, options, &resolved.path, error)) return false;
  // The snapshot folder is named after its commit: the name with it says exactly what serves,
  // a branch such as main being only where the commit was found.
  const size_t slash = resolved.path.rfind('/');
  resolved.hub_commit = slash == std::string::npos ? "" : resolved.path.substr(slash + 1);
  hub_model_name exact = name;
  if (!resolved.hub_commit.empty()) exact.revision = resolved.hub_commit;
  resolved.hub_name = model_name_text(exact);
  *source = resolved;
  return true;
}
