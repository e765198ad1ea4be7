/* Entry point of the consumer linked without an MSVC runtime. msvcrt.dll sets
 * itself up when it is loaded; exit flushes stdout. */
int main(void);
void __cdecl exit(int status);

void __cdecl mainCRTStartup(void) {
    exit(main());
}
