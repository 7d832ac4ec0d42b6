// Where the model file named at start-up is read from.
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

#endif  // VELMORA_SERVER_MODEL_LOCATION_H_
