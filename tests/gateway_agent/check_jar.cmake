# The shipped jar holds exactly the manifest and the one class, for Java 17, and the build makes
# the same bytes again from the same sources.
#   cmake -DJAR_FILE=... -DWORK=dir -DREBUILD_SCRIPT=make_jar.cmake <the build's -D inputs> -P check_jar.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/extracted")

execute_process(COMMAND "${JAR}" --list --file "${JAR_FILE}" OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "The agent jar cannot be listed")
endif()
set(expected_listing "META-INF/MANIFEST.MF\ncom/ventorel/gateway/Agent.class\n")
if(NOT listing STREQUAL expected_listing)
  message(FATAL_ERROR "The agent jar's entries are:\n${listing}\nexpected:\n${expected_listing}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${JAR_FILE}" WORKING_DIRECTORY "${WORK}/extracted"
                RESULT_VARIABLE extracted)
if(NOT extracted EQUAL 0)
  message(FATAL_ERROR "The agent jar cannot be unpacked")
endif()
file(READ "${WORK}/extracted/META-INF/MANIFEST.MF" manifest)
set(expected_manifest "Manifest-Version: 1.0\nPremain-Class: com.ventorel.gateway.Agent\n")
if(NOT manifest STREQUAL expected_manifest)
  message(FATAL_ERROR "The agent jar's manifest is:\n${manifest}")
endif()
# Bytes 0-3: the class file magic; 4-5 minor, 6-7 major version (61 = 0x3d is Java 17).
file(READ "${WORK}/extracted/com/ventorel/gateway/Agent.class" header LIMIT 8 HEX)
if(NOT header STREQUAL "cafebabe0000003d")
  message(FATAL_ERROR "The agent class is not a Java 17 class file: ${header}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" "-DJAVAC=${JAVAC}" "-DJAR=${JAR}" "-DSOURCE=${SOURCE}" "-DMANIFEST=${MANIFEST}"
                        "-DWORK=${WORK}/rebuild" "-DOUTPUT=${WORK}/again.jar" -P "${REBUILD_SCRIPT}"
                RESULT_VARIABLE rebuilt)
if(NOT rebuilt EQUAL 0)
  message(FATAL_ERROR "The agent jar cannot be built again")
endif()
file(SHA256 "${JAR_FILE}" first)
file(SHA256 "${WORK}/again.jar" second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "Building the agent jar twice gives different bytes")
endif()
file(REMOVE_RECURSE "${WORK}")
