// A program built like the storage tools: it carries the utility library and exports a
// chosen few of its members to the library it loads.
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
	if (h == nullptr) {
		fprintf(stderr, "%s\n", dlerror());
		return 1;
	}
	auto run = reinterpret_cast<const char *(*)(void)>(dlsym(h, "zeltrop_probe_run"));
	if (run == nullptr)
		return 1;
	printf("%s\n", run());
	return 0;
}
