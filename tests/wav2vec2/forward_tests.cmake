# The forward pass: its kernels against naive references, tiny made-up models of every config
# switch against a direct implementation, and base-960h itself against transformers' logits and
# on real speech. Included by this folder's CMakeLists.txt.

# facebook/wav2vec2-base-960h, fetched once into the hub's cache with the hub's client by the
# fixture step; the tests get its snapshot folder through a link in the build folder.
set(wav2vec2_model_link ${CMAKE_CURRENT_BINARY_DIR}/base-960h)
add_test(NAME wav2vec2.fetch_model
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/fetch-model.sh ${wav2vec2_model_link})
set_tests_properties(wav2vec2.fetch_model PROPERTIES FIXTURES_SETUP wav2vec2_model TIMEOUT 900)

# The kernels, greedy CTC and tiny made-up models need neither the model nor the recordings.
foreach(name kernels ctc_greedy tiny_model)
  add_executable(wav2vec2_${name}_test ${name}_test.cc)
  target_link_libraries(wav2vec2_${name}_test PRIVATE velmora_wav2vec2_test_support
    GTest::gtest_main)
  gtest_discover_tests(wav2vec2_${name}_test PROPERTIES TIMEOUT 300)
endforeach()

add_library(velmora_forward_test_support STATIC
  forward_test_support.cc
  ${CMAKE_SOURCE_DIR}/tests/support/librivox.cc
  ${CMAKE_SOURCE_DIR}/tests/support/wav_images.cc
)
target_link_libraries(velmora_forward_test_support PUBLIC velmora_wav2vec2_test_support velmora
  GTest::gtest)

foreach(name reference_logits librivox)
  add_executable(wav2vec2_${name}_test ${name}_test.cc)
  target_link_libraries(wav2vec2_${name}_test PRIVATE velmora_forward_test_support
    GTest::gtest_main)
  add_test(NAME wav2vec2.${name} COMMAND wav2vec2_${name}_test)
  set_tests_properties(wav2vec2.${name} PROPERTIES FIXTURES_REQUIRED wav2vec2_model
    ENVIRONMENT VELMORA_WAV2VEC2_MODEL=${wav2vec2_model_link} TIMEOUT 600)
endforeach()
