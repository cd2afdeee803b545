# Thin entry points; CMake does the work.
.PHONY: run test bench tsan fuzz clean bootstrap

GEN := -G Ninja

bootstrap:
	@bash scripts/bootstrap.sh

run: bootstrap
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release
	bash scripts/run_demo.sh build/release

test: bootstrap
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKLX_SANITIZE=asan
	cmake --build build/asan
	cd build/asan && ctest -j2 --output-on-failure

bench: bootstrap
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release
	@if [ -x build/release/klx_bench ]; then build/release/klx_bench; else echo "no benchmarks"; fi

tsan: bootstrap
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKLX_SANITIZE=tsan
	cmake --build build/tsan --target integration_tests
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j2 --output-on-failure -L integration

# FUZZ_SECONDS per target; FUZZ_TARGETS to pick some (names without fuzz_).
FUZZ_SECONDS ?= 30
fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKLX_FUZZ=ON
	cmake --build build/fuzz --target fuzz_all
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
