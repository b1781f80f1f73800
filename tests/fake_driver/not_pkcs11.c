/* A shared library that loads fine but is no PKCS#11 driver: it has no
   C_GetFunctionList entry point. */
int kk_not_a_driver(void) { return 42; }
