# Parallel jobs are limited by memory as well as by cores: a compile unit of
# the core that pulls in the WebSocket and TLS templates, or Qt's web engine,
# needs well over 2 GB, so one job per core runs a machine with less memory
# per core out of it. At about 2.5 GB a compile job and 2 GB a link, of the
# memory available now; TOLVANE_COMPILE_JOBS and TOLVANE_LINK_JOBS in the
# environment set them by hand.
#
# CMakeLists.txt includes this file and sizes ninja's pools with it when the
# build is configured. Run as a script (cmake -P), it prints
# "Parallel jobs: <compiles> <links>" for the memory available at that
# moment: scripts/build passes the compiles as the build's job count, since
# it configures only when the build's own files changed, not before every
# build.

# The memory available now, in MiB: the kernel's estimate (MemAvailable),
# or CMake's own reading where that is smaller. (Inside a container whose
# control group sets no limit, CMake 3.25 answers that "no limit" less
# the group's use, petabytes.)
function(tolvane_available_mib out)
  cmake_host_system_information(RESULT mib QUERY AVAILABLE_PHYSICAL_MEMORY)
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "^MemAvailable: *([0-9]+) kB")
      math(EXPR kernel_mib "${CMAKE_MATCH_1} / 1024")
      if(kernel_mib LESS mib)
        set(mib ${kernel_mib})
      endif()
    endif()
  endif()
  set(${out} ${mib} PARENT_SCOPE)
endfunction()

function(tolvane_jobs_for out per_job_mib override available_mib cores)
  if(override)
    set(jobs ${override})
  else()
    math(EXPR jobs "${available_mib} / ${per_job_mib}")
    if(jobs GREATER cores)
      set(jobs ${cores})
    endif()
  endif()
  if(jobs LESS 1)
    set(jobs 1)
  endif()
  set(${out} ${jobs} PARENT_SCOPE)
endfunction()

# Sets tolvane_compile_jobs, tolvane_link_jobs, tolvane_available_mib and
# tolvane_cores in the caller's scope.
macro(tolvane_parallel_jobs)
  tolvane_available_mib(tolvane_available_mib)
  cmake_host_system_information(RESULT tolvane_cores QUERY NUMBER_OF_LOGICAL_CORES)
  tolvane_jobs_for(tolvane_compile_jobs 2560 "$ENV{TOLVANE_COMPILE_JOBS}" ${tolvane_available_mib} ${tolvane_cores})
  tolvane_jobs_for(tolvane_link_jobs 2048 "$ENV{TOLVANE_LINK_JOBS}" ${tolvane_available_mib} ${tolvane_cores})
endmacro()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvane_parallel_jobs()
  message(NOTICE "Parallel jobs: ${tolvane_compile_jobs} ${tolvane_link_jobs}")
endif()
