// mkfs.dux: lays a DUX3 environment out on disk from its configuration file (or
// reconfigures an existing one, or only checks it) and proves the result by opening it
// once. The library's messages go to standard output, the tool's own to standard error.
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dux/dux.h"
#include "params.h"
#include "tool_output.h"
#include "zeltrop/zrnd.h"

namespace {

enum mode { MODE_CREATE, MODE_CHECK, MODE_RECONFIGURE, MODE_FORCE };

void usage(FILE *out, const char *progname)
{
	fprintf(out, "Usage: %s [-c input.conf] [-r] [-h] [-f]\n", progname);
	fprintf(out, "  -c, --config\t\tInput DUX configuration file.\n");
	fprintf(out, "  -r, --reconfigure\tAttempt to create any new, missing books and stores.\n"
		     "              \t\tAlso, resize upwards any journals.\n");
	fprintf(out, "  -f, --force\t\tDelete old and create new books.\n");
	fprintf(out, "  -h, --help\t\tDisplay this information.\n");
}

void msg(void *priv, dux_msg_e level, const char *fmt, ...) ZT_PRINTF(3, 4);
void msg(void *priv, dux_msg_e level, const char *fmt, ...)
{
	(void)priv;
	if (level == MSG_WARN)
		fputs("Warning: ", stdout);
	else if (level == MSG_ERR)
		fputs("Error: ", stdout);
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stdout, fmt, ap);
	va_end(ap);
}

const struct option kOptions[] = {
    {"config", required_argument, nullptr, 'c'}, {"check", no_argument, nullptr, 'C'},
    {"reconfigure", no_argument, nullptr, 'r'},  {"force", no_argument, nullptr, 'f'},
    {"print", required_argument, nullptr, 'x'},  {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
};

int fail(const char *text)
{
	fflush(stdout);
	fputs(text, stderr);
	return 1;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *progname = argv[0];
	const char *config = nullptr;
	int verbose = 0;
	mode m = MODE_CREATE;
	bool mode_given = false;
	opterr = 0;
	for (int c; (c = getopt_long(argc, argv, "c:x:Crfvh", kOptions, nullptr)) != -1;) {
		switch (c) {
		case 'c': config = optarg; break;
		case 'C':
		case 'r':
		case 'f':
			if (mode_given)
				return fail("Cannot mix other processing modes\n");
			mode_given = true;
			m = c == 'C' ? MODE_CHECK : c == 'r' ? MODE_RECONFIGURE : MODE_FORCE;
			break;
		case 'v': verbose = 1; break;
		case 'x':
			if (mkfs_print_section(stdout, optarg) == 0)
				return tool_printed(progname);
			usage(stderr, progname);
			return 1;
		case 'h': usage(stdout, progname); return tool_printed(progname);
		default: usage(stderr, progname); return 1;
		}
	}
	// The tool takes no operands: a word without its dash ("C" for -C) would otherwise be
	// dropped, and the run would create where a check was meant.
	if (optind < argc) {
		usage(stderr, progname);
		return 1;
	}
	if (config == nullptr) {
		fputs("Error: Missing -c arg\n\n", stderr);
		usage(stderr, progname);
		return 1;
	}
	ZRND_SeedAll();
	dux_conf_env *conf = dux_config_file(msg, nullptr, config);
	if (conf == nullptr)
		return fail("Failed\n");
	dux_env *env = dux_env_new(&conf);
	int r = 0;
	if (m == MODE_RECONFIGURE) {
		const dux_env_create_options options = {DUX_ENV_RECONFIGURE, verbose};
		r = dux_env_reconfigure(msg, nullptr, env, &options);
	} else if (m != MODE_CHECK) {
		r = dux_env_create(msg, nullptr, env,
				   m == MODE_FORCE ? DUX_ENV_CREATE_FORCE : DUX_ENV_CREATE);
	}
	if (r != 0) {
		dux_env_close(env);
		dux_env_free(&env);
		return fail("Failed\n");
	}
	dux_env_close(env);
	printf("\n");
	if (dux_env_open(msg, nullptr, env) != 0) {
		dux_env_free(&env);
		return fail("Failed open test\n");
	}
	dux_env_close(env);
	dux_env_free(&env);
	return 0;
}
