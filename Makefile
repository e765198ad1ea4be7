# Set-up and everyday commands. Each target installs what is missing first.
.PHONY: deps demo test test-native test-tsan test-win32 test-win64 test-fuzz test-python build-native build-asan build-win32 build-win64 bench fuzz dist clean

WINE_PREFIX := $(CURDIR)/build/win32/wineprefix
WINE_ENV := WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The 64-bit tests' prefix: a 64-bit one with its 32-bit side (for the bridge).
WINE64_PREFIX := $(CURDIR)/build/win64/wineprefix
WINE64_ENV := WINEPREFIX=$(WINE64_PREFIX) DORNAK_WINEPREFIX=$(WINE64_PREFIX) WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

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

# The 64-bit host side (Dornak64.dll, dornak64, the 64-bit tests); its 32-bit
# side is the win32 build's.
build-win64: build-win32
	cmake --preset win64 >/dev/null
	cmake --build --preset win64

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

# The API and bridge tests as 64-bit programs under Wine's 64-bit loader,
# through the bridge into the win32 build's Dornak.dll.
test-win64: build-win64
	mkdir -p $(WINE64_PREFIX)
	$(WINE64_ENV) wineserver -k >/dev/null 2>&1 || true
	$(WINE64_ENV) wineserver -p
	$(WINE64_ENV) wineboot -i >/dev/null 2>&1 </dev/null || true
	$(WINE64_ENV) ctest --preset win64; status=$$?; $(WINE64_ENV) wineserver -k || true; exit $$status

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

test: test-native test-win32 test-win64 test-tsan test-fuzz test-python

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
