# Set-up and everyday commands. Each target installs what is missing first.
.PHONY: deps demo test test-native test-tsan test-win32 test-fuzz test-python build-native build-asan build-win32 bench fuzz dist clean

WINE_PREFIX := $(CURDIR)/build/win32/wineprefix
WINE_ENV := WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

deps:
	@bash scripts/install-deps.sh

build-native: deps
	cmake --preset native >/dev/null
	cmake --build --preset native

build-asan: deps
	cmake --preset native-asan >/dev/null
	cmake --build --preset native-asan

build-win32: deps
	cmake --preset win32 >/dev/null
	cmake --build --preset win32

demo: build-native
	build/native/out/dornak demo

test-native: build-asan
	ctest --preset native-asan

# One wineserver stays up for the whole run, so each test starts quickly. The
# prefix's background services are started here, with their output going
# nowhere: started by a test they would keep its output pipe open, and ctest
# would wait for them.
test-win32: build-win32
	mkdir -p $(WINE_PREFIX)
	$(WINE_ENV) wineserver -k >/dev/null 2>&1 || true
	$(WINE_ENV) wineserver -p
	$(WINE_ENV) wineboot -i >/dev/null 2>&1 </dev/null || true
	$(WINE_ENV) ctest --preset win32; status=$$?; $(WINE_ENV) wineserver -k || true; exit $$status

# ThreadSanitizer run of the stress tests (and the rest of the suite).
test-tsan: deps
	cmake --preset native-tsan >/dev/null
	cmake --build --preset native-tsan
	ctest --preset native-tsan

# Each fuzz target for a few seconds on its corpus.
test-fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-5} bash scripts/fuzz.sh

# The Python package against the native (non-sanitizer) library.
test-python: build-native
	bash scripts/test-python.sh

test: test-native test-win32 test-tsan test-fuzz test-python

# Benchmarks: release build, simulated interface in instant mode, trace off.
bench: deps
	bash scripts/bench.sh

# Every fuzz target for FUZZ_SECONDS (default 60) each.
fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} bash scripts/fuzz.sh

# The Win32 zip for host developers.
dist: deps
	bash scripts/dist.sh

clean:
	rm -rf build
