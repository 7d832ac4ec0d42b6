// Language codes and names that the engine knows.
#ifndef VELMORA_ENGINE_LANGUAGES_H_
#define VELMORA_ENGINE_LANGUAGES_H_

namespace velmora {

// Id of a two- or three-letter code ("en", "eng", "deu", "ger") or of a lower-case full name
// ("english"); -1 when unknown or null. Ids are 0-based and dense.
int language_id(const char* code_or_name);

// Full lower-case name of an id ("english"); null for an unknown id.
const char* language_name(int id);

// Short code of an id (the ISO 639-1 code where one exists, else the three-letter one);
// null for an unknown id.
const char* language_code(int id);

}  // namespace velmora

#endif  // VELMORA_ENGINE_LANGUAGES_H_
