# Run by ctest (commands_ts_drift_probe): the committed commands.gen.ts
# passes the check; copies of it that differ from the declarations by one
# argument's type, one result or one command each fail it, naming the file.
#   cmake -DGEN=gen-commands-ts -DTS=commands.gen.ts -DWORK=dir -P commands_ts_drift.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${TS} committed)

function(expect_check text expected_code case)
  set(copy ${WORK}/${case}.ts)
  file(WRITE ${copy} "${text}")
  execute_process(COMMAND ${GEN} --check ${copy} RESULT_VARIABLE code ERROR_VARIABLE err)
  if(NOT code EQUAL expected_code)
    message(FATAL_ERROR "${case}: the check exited ${code}, expected ${expected_code}: ${err}")
  endif()
  if(expected_code EQUAL 1 AND NOT err MATCHES "${case}.ts differs from the command declarations")
    message(FATAL_ERROR "${case}: the check did not name the file: ${err}")
  endif()
endfunction()

function(expect_drift case from to)
  string(FIND "${committed}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${case}: `${from}` is not in ${TS}")
  endif()
  string(REPLACE "${from}" "${to}" edited "${committed}")
  expect_check("${edited}" 1 ${case})
endfunction()

expect_check("${committed}" 0 unchanged)
expect_drift(argument_type "args: { connId: string; path: string }" "args: { connId: number; path: string }")
expect_drift(argument_dropped "cols: number; rows: number; cwd?: string | null;" "cols: number; rows: number;")
expect_drift(argument_required "parentId?: string | null" "parentId: string | null")
expect_drift(result_type "result: RemoteFilesConnection;" "result: RemoteFilesConnection | null;")
expect_drift(command_renamed "  remote_chmod: {" "  remote_chmod_all: {")
