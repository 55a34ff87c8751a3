# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: sanitize_tree <address,undefined|thread> sets
# tree (the build folder) and tree_options (its CMake options) and installs what the tree needs.
# Both trees are built with clang, which compiles them in about half g++'s time; the AddressSanitizer
# tree also hosts libFuzzer. The ThreadSanitizer tree links clang's static run-time (its shared one
# does not start in clang 14).
sanitize_tree() {
  local kind=$1
  tree="$here/build/san-${kind//,/-}"
  tree_options=(-DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE="$kind" -DQK_BENCH=OFF -DQK_WERROR=ON -DCMAKE_UNITY_BUILD=ON
                -DQK_DEBUG_INFO=1 -DQK_TEST_GROUPS=ON)
  "$here/scripts/setup.sh" clang libclang-rt-14-dev
  export CC=clang CXX=clang++
  # A tree configured with another compiler (before this one was chosen) is configured afresh.
  if [[ -f "$tree/CMakeCache.txt" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$tree/CMakeCache.txt"; then
    rm -rf "$tree"
  fi
  if [[ $kind == thread ]]; then
    tree_options+=(-DQK_THREAD_TESTS_ONLY=ON)
  else
    tree_options+=(-DQK_FUZZ=ON)
  fi
}
