# A quick run of the benchmarks with tiny counts: every figure must appear as
# a "name value" line on standard output and in the Markdown table, and the
# latency picture must be written. Not a measurement: it keeps the benchmark
# programs from rotting.
#   cmake -DEMULATOR=... -DBENCH=...quarn_bench.exe -DWORK=dir -P smoke_test.cmake
set(figures
  eeprom_read_ratio eeprom_read_ratio_vs_raw eeprom_write_ratio eeprom_write_ratio_vs_raw
  ports_ratio ports_ratio_vs_raw probe_ratio probe_ratio_vs_raw
  pump_throughput_ratio pump_lost_bytes pump_latency_p99_ratio pump_latency_p99_ms
  pump_idle_cost_ratio pump_idle_cost_per_reference contention_ratio load_ms unload_ms exit_extra_ms
  export_streaming_ratio pump_requests_per_s_streaming export_p99_overload_1_ms export_p99_overload_4_ms
  owner_kill_stall_ms)

file(MAKE_DIRECTORY ${WORK})
file(REMOVE ${WORK}/smoke.md ${WORK}/smoke.svg)
execute_process(COMMAND ${EMULATOR} ${BENCH} --quick --out smoke.md --svg smoke.svg --svg-link smoke.svg
                WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 240)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quarn_bench --quick exited with ${status}\n${output}\n${errors}")
endif()
file(READ ${WORK}/smoke.md table)
foreach(name IN LISTS figures)
  if(NOT output MATCHES "(^|\n)${name} -?[0-9][0-9.e+-]*\r?\n")
    message(FATAL_ERROR "no line '${name} VALUE' on standard output:\n${output}")
  endif()
  if(NOT table MATCHES "\\| `${name}` \\| -?[0-9]")
    message(FATAL_ERROR "no row for ${name} in smoke.md")
  endif()
endforeach()
if(NOT EXISTS ${WORK}/smoke.svg)
  message(FATAL_ERROR "no latency picture written")
endif()
file(READ ${WORK}/smoke.svg svg)
if(NOT svg MATCHES "<polyline[^>]*points=\"[0-9]")
  message(FATAL_ERROR "the latency picture has no curve")
endif()
