# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: sanitize_tree <address,undefined|thread> sets
# tree (the build folder) and tree_options (its CMake options), installs what the tree needs and
# selects clang, which compiles these trees in less than half g++'s time and hosts libFuzzer.
sanitize_tree() {
  local kind=$1
  "$here/scripts/setup.sh" clang libclang-rt-14-dev
  export CC=clang CXX=clang++
  tree="$here/build/san-${kind//,/-}"
  tree_options=(-DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE="$kind" -DQK_BENCH=OFF -DQK_WERROR=ON -DCMAKE_UNITY_BUILD=ON
                -DQK_DEBUG_INFO=1 -DQK_TEST_GROUPS=ON)
  if [[ $kind == thread ]]; then
    tree_options+=(-DQK_THREAD_TESTS_ONLY=ON)
  else
    tree_options+=(-DQK_FUZZ=ON)
  fi
}
