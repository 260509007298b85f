# The build settings (service origin, build channel, trusted signal keys) live in one file that
# the front-end build reads too. Each profile becomes an object library that defines
# build_settings::current(); the shipped executable links the production one, the tests the test
# one. Nothing can change them at run time.
function(vrl_build_settings_library profile settings_file)
  file(READ "${settings_file}" settings_json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${settings_file}")
  string(JSON VRL_BUILD_CHANNEL GET "${settings_json}" buildChannel)
  string(JSON VRL_SERVICE_ORIGIN GET "${settings_json}" serviceOrigin)
  string(JSON VRL_GATEWAY_DOWNLOAD_URL GET "${settings_json}" ibkrGatewayDownloadUrl)
  string(JSON VRL_TRUSTED_KEYS GET "${settings_json}" trustedSignalKeys)
  string(JSON VRL_TRUSTED_KEYS_COUNT LENGTH "${settings_json}" trustedSignalKeys)
  # Re-serialise the key table as compact JSON text: one object of key id to Base64 key.
  set(table "{")
  math(EXPR last "${VRL_TRUSTED_KEYS_COUNT} - 1")
  foreach(i RANGE 0 ${last})
    string(JSON key_id MEMBER "${VRL_TRUSTED_KEYS}" ${i})
    string(JSON key_value GET "${VRL_TRUSTED_KEYS}" "${key_id}")
    if(i GREATER 0)
      string(APPEND table ",")
    endif()
    string(APPEND table "\"${key_id}\":\"${key_value}\"")
  endforeach()
  string(APPEND table "}")
  set(VRL_TRUSTED_KEYS_TABLE "${table}")
  set(VRL_BUILD_PROFILE "${profile}")
  set(out "${CMAKE_BINARY_DIR}/generated/build_settings_${profile}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in" "${out}" @ONLY)
  add_library(vrl_settings_${profile} OBJECT "${out}")
  target_include_directories(vrl_settings_${profile} PUBLIC "${PROJECT_SOURCE_DIR}/src")
endfunction()

vrl_build_settings_library(production "${PROJECT_SOURCE_DIR}/app-config/build-settings.json")
vrl_build_settings_library(test "${PROJECT_SOURCE_DIR}/app-config/build-settings.test.json")
