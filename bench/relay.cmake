# Relay forwarding throughput and latency against a direct loopback WebSocket (prints only).
add_executable(relay_bench ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
target_link_libraries(relay_bench PRIVATE tovalin_relay_server)

# The guessing limit at the default limits: attackers queued, and an address giving up (prints only).
add_executable(relay_guess_bench ${CMAKE_CURRENT_LIST_DIR}/relay_guess_bench.cpp)
target_link_libraries(relay_guess_bench PRIVATE tovalin_relay_test_clients)
