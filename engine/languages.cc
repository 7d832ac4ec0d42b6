/*
 * Translates language codes and names to small integer ids and back, over one constant table in
 * which a row's index is its id. language_id searches the table from the top and answers with the
 * row number; language_name and language_code go the other way, indexing the table after a range
 * check. Nothing is allocated or changed at run time, so calls from several threads need no lock,
 * and the strings handed out are literals that live as long as the program.
 */
#include "engine/languages.h"

#include <cstring>
#include <iterator>

namespace velmora {
namespace {

// One row of the table. language_id accepts any of the four spellings, while only code and name
// are ever handed out; code3 and alt3 serve lookup alone. Since ids are row numbers, a row put in
// the middle would shift the id of each row after it, so a new one belongs at the end.
struct language {
  const char* code;   // ISO 639-1 where one exists, else ISO 639-3
  const char* code3;  // ISO 639-2/T (equal to 639-3 for these languages)
  const char* alt3;   // ISO 639-2/B where it differs, else null
  const char* name;   // lower-case English name
};

// English first, so the shipped model's language has id 0.
constexpr language kLanguages[] = {
    {"en", "eng", nullptr, "english"},
    {"zh", "zho", "chi", "chinese"},
    {"de", "deu", "ger", "german"},
    {"es", "spa", nullptr, "spanish"},
    {"ru", "rus", nullptr, "russian"},
    {"ko", "kor", nullptr, "korean"},
    {"fr", "fra", "fre", "french"},
    {"ja", "jpn", nullptr, "japanese"},
    {"pt", "por", nullptr, "portuguese"},
    {"tr", "tur", nullptr, "turkish"},
    {"pl", "pol", nullptr, "polish"},
    {"ca", "cat", nullptr, "catalan"},
    {"nl", "nld", "dut", "dutch"},
    {"ar", "ara", nullptr, "arabic"},
    {"sv", "swe", nullptr, "swedish"},
    {"it", "ita", nullptr, "italian"},
    {"id", "ind", nullptr, "indonesian"},
    {"hi", "hin", nullptr, "hindi"},
    {"fi", "fin", nullptr, "finnish"},
    {"vi", "vie", nullptr, "vietnamese"},
    {"he", "heb", nullptr, "hebrew"},
    {"uk", "ukr", nullptr, "ukrainian"},
    {"el", "ell", "gre", "greek"},
    {"ms", "msa", "may", "malay"},
    {"cs", "ces", "cze", "czech"},
    {"ro", "ron", "rum", "romanian"},
    {"da", "dan", nullptr, "danish"},
    {"hu", "hun", nullptr, "hungarian"},
    {"ta", "tam", nullptr, "tamil"},
    {"no", "nor", nullptr, "norwegian"},
    {"th", "tha", nullptr, "thai"},
    {"ur", "urd", nullptr, "urdu"},
    {"hr", "hrv", nullptr, "croatian"},
    {"bg", "bul", nullptr, "bulgarian"},
    {"lt", "lit", nullptr, "lithuanian"},
    {"la", "lat", nullptr, "latin"},
    {"mi", "mri", "mao", "maori"},
    {"ml", "mal", nullptr, "malayalam"},
    {"cy", "cym", "wel", "welsh"},
    {"sk", "slk", "slo", "slovak"},
    {"te", "tel", nullptr, "telugu"},
    {"fa", "fas", "per", "persian"},
    {"lv", "lav", nullptr, "latvian"},
    {"bn", "ben", nullptr, "bengali"},
    {"sr", "srp", nullptr, "serbian"},
    {"az", "aze", nullptr, "azerbaijani"},
    {"sl", "slv", nullptr, "slovenian"},
    {"kn", "kan", nullptr, "kannada"},
    {"et", "est", nullptr, "estonian"},
    {"mk", "mkd", "mac", "macedonian"},
    {"br", "bre", nullptr, "breton"},
    {"eu", "eus", "baq", "basque"},
    {"is", "isl", "ice", "icelandic"},
    {"hy", "hye", "arm", "armenian"},
    {"ne", "nep", nullptr, "nepali"},
    {"mn", "mon", nullptr, "mongolian"},
    {"bs", "bos", nullptr, "bosnian"},
    {"kk", "kaz", nullptr, "kazakh"},
    {"sq", "sqi", "alb", "albanian"},
    {"sw", "swa", nullptr, "swahili"},
    {"gl", "glg", nullptr, "galician"},
    {"mr", "mar", nullptr, "marathi"},
    {"pa", "pan", nullptr, "punjabi"},
    {"si", "sin", nullptr, "sinhala"},
    {"km", "khm", nullptr, "khmer"},
    {"sn", "sna", nullptr, "shona"},
    {"yo", "yor", nullptr, "yoruba"},
    {"so", "som", nullptr, "somali"},
    {"af", "afr", nullptr, "afrikaans"},
    {"oc", "oci", nullptr, "occitan"},
    {"ka", "kat", "geo", "georgian"},
    {"be", "bel", nullptr, "belarusian"},
    {"tg", "tgk", nullptr, "tajik"},
    {"sd", "snd", nullptr, "sindhi"},
    {"gu", "guj", nullptr, "gujarati"},
    {"am", "amh", nullptr, "amharic"},
    {"yi", "yid", nullptr, "yiddish"},
    {"lo", "lao", nullptr, "lao"},
    {"uz", "uzb", nullptr, "uzbek"},
    {"fo", "fao", nullptr, "faroese"},
    {"ht", "hat", nullptr, "haitian creole"},
    {"ps", "pus", nullptr, "pashto"},
    {"tk", "tuk", nullptr, "turkmen"},
    {"nn", "nno", nullptr, "nynorsk"},
    {"mt", "mlt", nullptr, "maltese"},
    {"sa", "san", nullptr, "sanskrit"},
    {"lb", "ltz", nullptr, "luxembourgish"},
    {"my", "mya", "bur", "myanmar"},
    {"bo", "bod", "tib", "tibetan"},
    {"tl", "tgl", nullptr, "tagalog"},
    {"mg", "mlg", nullptr, "malagasy"},
    {"as", "asm", nullptr, "assamese"},
    {"tt", "tat", nullptr, "tatar"},
    {"haw", "haw", nullptr, "hawaiian"},
    {"ln", "lin", nullptr, "lingala"},
    {"ha", "hau", nullptr, "hausa"},
    {"ba", "bak", nullptr, "bashkir"},
    {"jw", "jav", nullptr, "javanese"},
    {"su", "sun", nullptr, "sundanese"},
    {"yue", "yue", nullptr, "cantonese"},
};

// Taken from the table itself, so a new row widens the range of valid ids, 0 to kCount - 1,
// without a second number to keep in step.
constexpr int kCount = static_cast<int>(std::size(kLanguages));

// Exact, case-sensitive match. A null a, as alt3 is in many rows, matches nothing; b goes to
// strcmp unchecked, which is why language_id turns null away first.
bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

// The first row with a match in any field wins. "ger" fails against the English and Chinese rows,
// then equals alt3 of the German one, which gives 2.
int language_id(const char* code_or_name) {
  if (code_or_name == nullptr) return -1;
  for (int i = 0; i < kCount; ++i) {
    const language& l = kLanguages[i];
    // In the "haw" and "yue" rows code and code3 are the same string, which does no harm, as
    // either test gives the same row.
    if (same(l.code, code_or_name) || same(l.code3, code_or_name) || same(l.alt3, code_or_name) ||
        same(l.name, code_or_name)) {
      return i;
    }
  }
  // "jv" is the ISO 639-1 code of Javanese; "jw" is kept as the older spelling.
  if (same("jv", code_or_name)) return language_id("jw");
  // Also the answer for "EN" or "en-US", since neither letter case nor a region suffix is
  // normalised.
  return -1;
}

// The range check covers -1, so an answer of language_id can be passed straight in; the caller
// must then expect null.
const char* language_name(int id) { return id >= 0 && id < kCount ? kLanguages[id].name : nullptr; }

// The code may differ from the one looked up: "jv" and "jav" both lead to the row whose code is
// "jw".
const char* language_code(int id) { return id >= 0 && id < kCount ? kLanguages[id].code : nullptr; }

}  // namespace velmora
