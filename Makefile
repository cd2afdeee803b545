# Thin entry points; CMake does the work.
# Each target installs (scripts/bootstrap.sh) only the packages it needs.
.PHONY: run test bench tsan fuzz clean bootstrap

GEN := -G Ninja
# The four programs only: no test framework, no test target.
RUN_DIR ?= build/release

bootstrap:
	@bash scripts/bootstrap.sh

run:
	@bash scripts/bootstrap.sh run
	cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DKLX_TESTS=OFF
	cmake --build $(RUN_DIR)
	bash scripts/run_demo.sh $(RUN_DIR)

test:
	@bash scripts/bootstrap.sh test
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKLX_SANITIZE=asan -DKLX_TESTS=ON
	cmake --build build/asan
	cd build/asan && ctest -j2 --output-on-failure

bench:
	@bash scripts/bootstrap.sh bench
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DKLX_TESTS=ON
	cmake --build build/release
	@if [ -x build/release/klx_bench ]; then build/release/klx_bench; else echo "no benchmarks"; fi

tsan:
	@bash scripts/bootstrap.sh tsan
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKLX_SANITIZE=tsan -DKLX_TESTS=ON
	cmake --build build/tsan --target integration_tests
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j2 --output-on-failure -L integration

# FUZZ_SECONDS per target; FUZZ_TARGETS to pick some (names without fuzz_).
FUZZ_SECONDS ?= 30
fuzz:
	@bash scripts/bootstrap.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKLX_FUZZ=ON -DKLX_TESTS=OFF
	cmake --build build/fuzz --target fuzz_all
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
