# The two precompiled header sets (see CORVANE_PCH in the top CMakeLists.txt).
#
# Only headers most files include, directly or through core/. g++ loads the
# whole precompiled file into every file at a cost of about 40% of parsing its
# headers, so a header few files use makes the rest slower: nlohmann-json (in
# 15 files), protobuf (the generated messages, 7) and Boost.Beast (1) stay out.
# With all three in, a small file took twice as long as without any.
# The system's own headers (windows.h, unistd.h) stay out too, so the same set
# serves every platform.
set(CORVANE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <sstream> <string>
  <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/system/error_code.hpp>
  <absl/time/civil_time.h> <absl/time/time.h>
  <fmt/format.h>)

# Each host is compiled like the targets that reuse it: the packages
# corvane_core links (their definitions, e.g. BOOST_SYSTEM_DYN_LINK and
# FMT_SHARED) and the same warnings. Its one file is generated, so the
# source tree holds no placeholder.
foreach(host lib test)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/${host}.cc
       CONTENT "// Hosts a precompiled header set; nothing of its own.\n")
endforeach()

add_library(corvane_pch OBJECT ${CMAKE_BINARY_DIR}/pch/lib.cc)
target_compile_options(corvane_pch PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_pch PRIVATE
  Boost::headers Boost::system fmt::fmt absl::time absl::civil_time Threads::Threads)
target_precompile_headers(corvane_pch PRIVATE ${CORVANE_PCH_HEADERS})

if(CORVANE_TESTS)
  add_library(corvane_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch/test.cc)
  target_compile_options(corvane_test_pch PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_test_pch PRIVATE
    Boost::headers Boost::system fmt::fmt absl::time absl::civil_time Threads::Threads GTest::gtest GTest::gmock)
  target_precompile_headers(corvane_test_pch PRIVATE ${CORVANE_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
endif()
