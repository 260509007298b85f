# Compiles the agent and packs it into its jar, the same bytes on every run with the same JDK:
# exactly two entries in a fixed order (the manifest, then the one class file) with one fixed
# timestamp, and a manifest written by us rather than by the jar tool.
#   cmake -DJAVAC=... -DJAR=... -DSOURCE=Agent.java -DMANIFEST=MANIFEST.MF -DWORK=dir -DOUTPUT=x.jar -P make_jar.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/classes" "${WORK}/stage/META-INF")
execute_process(COMMAND "${JAVAC}" --release 17 -encoding UTF-8 -Xlint:all -Werror -d "${WORK}/classes" "${SOURCE}"
                RESULT_VARIABLE compiled)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "The gateway agent does not compile")
endif()
# A nested or anonymous class would be a second class file the jar leaves out.
file(GLOB_RECURSE class_files RELATIVE "${WORK}/classes" "${WORK}/classes/*")
if(NOT class_files STREQUAL "com/ventorel/gateway/Agent.class")
  message(FATAL_ERROR "The gateway agent must compile to the one class com.ventorel.gateway.Agent, not: ${class_files}")
endif()
file(COPY_FILE "${MANIFEST}" "${WORK}/stage/META-INF/MANIFEST.MF")
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${JAR}" --create --no-manifest --date=1980-01-01T00:00:02Z --file "${OUTPUT}"
                        -C "${WORK}/stage" META-INF/MANIFEST.MF -C "${WORK}/classes" com/ventorel/gateway/Agent.class
                RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "The gateway agent's jar cannot be written")
endif()
