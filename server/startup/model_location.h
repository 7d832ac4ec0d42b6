// Where the start-up model and the model checker are found.
#ifndef VELMORA_SERVER_MODEL_LOCATION_H_
#define VELMORA_SERVER_MODEL_LOCATION_H_

#include <string>

// The path to load for the start-up model. Any path names a file as usual (a relative one in
// the working folder), with one exception: when model is the default path of decode_settings
// and the working folder holds no such file, the shipped model beside this program is taken,
// the first that exists of
//   <program folder>/../share/velmora/<default>   (an installation: /usr/bin -> /usr/share)
//   <program folder>/../<default>                 (a build folder inside the source tree)
// The program folder is that of the running executable with symbolic links resolved. When
// neither exists, model is returned unchanged, so that the load fails naming the path as given.
std::string locate_model(const std::string& model);

// The program that proves every model before the server loads it
// (server/model_check/model_proof.h): the first executable regular file of
//   <program folder>/velmora-model-check                 (a build folder)
//   <program folder>/../lib/velmora/velmora-model-check  (an installation: /usr/bin -> /usr/lib)
// with the program folder as for locate_model. Empty when there is neither.
std::string locate_model_checker();

#endif  // VELMORA_SERVER_MODEL_LOCATION_H_
