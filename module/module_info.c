/* The module's build identity; the version resources of the native build
   come from the same numbers. */
const char rix_module_version[] = "1.0.0.0";
