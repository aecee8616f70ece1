// mkfs.dux4: checks a DUX4 configuration and creates, deletes, resizes and dumps the book,
// store and ban files it names. Every message goes to standard output; only the usage
// text after a command-line error goes to standard error.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "mkfs4.h"
#include "tool_output.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/ztim.h"

// Reads the options and one command, loads and validates the configuration, and runs the command
// on the devices it selects. main fills g_opts and g_out first, because the message and device
// functions read these globals instead of taking parameters. build_devices turns the configuration
// into a flat list whose entries point into it, so the list is freed before the configuration.
// run_command then walks the list, passing over entries marked skip. The exit status is 1 after a
// usage, configuration or device error.
mkfs_opts g_opts;
dux4l_msgtarget g_out;

namespace {

TAILQ_HEAD(devicelist, device);

struct command_name {
	const char *name;
	cmd_e cmd;
	const char *help;  // NULL: not listed in the usage text
};

const command_name kCommands[] = {
    {"check-config", cmd_e_checkconf, "Validate configuration file"},
    {"configure", cmd_e_config, "Create and set up the file devices"},
    {"delete", cmd_e_delete, "Delete the file devices"},
    {"resize", cmd_e_resize, "Resize the file devices"},
    {"headers", cmd_e_headers, "Print configuration information from the file device headers"},
    {"write-unsupported-bans", cmd_e_write_unsupported_bans, nullptr},
};

void usage_line(FILE *out, const char *what, const char *help)
{
	// The precision cuts longer text as well as the width padding shorter text, so the second
	// column starts at the same place in every row.
	fprintf(out, "\t%-19.19s %-50.50s\n", what, help);
}

void usage(FILE *out, const char *progname)
{
	fprintf(out, "Usage: %s [options] command [<book-or-store-id>...]\n", progname);
	fprintf(out, "\n");
	fprintf(out, "Options:\n");
	usage_line(out, "-c <config-file>", "Configuration file (required)");
	usage_line(out, "-f", "Use force");
	usage_line(out, "-h", "Print help (this text)");
	usage_line(out, "-n <instance>", "Zeltrop instance name (hostname by default)");
	usage_line(out, "-q", "Quiet mode");
	fprintf(out, "\n");
	fprintf(out, "Commands:\n");
	for (const command_name &c : kCommands)
		if (c.help != nullptr)
			usage_line(out, c.name, c.help);
	fprintf(out, "\n");
	fprintf(out, "See the mkfs.dux4(1) manual page for more information.\n");
}

// Matches the whole word without regard to case; abbreviations do not match and give
// cmd_e_invalid.
cmd_e parse_command(const char *word)
{
	for (const command_name &c : kCommands)
		if (strcasecmp(word, c.name) == 0)
			return c.cmd;
	return cmd_e_invalid;
}

device *device_new(devicetype type, const char *id, dux4l_conf_env *env, dux4l_conf_book *book,
		   dux4l_conf_store *store)
{
	// The zeroed memory leaves skip at 0, so a device counts as selected until main marks it
	// otherwise.
	auto *dev = static_cast<device *>(calloc(1, sizeof(device)));
	ZAS_assert(dev != nullptr);
	dev->magic = DEVICE_MAGIC;
	dev->type = type;
	dev->id = strdup(id);
	ZAS_assert(dev->id != nullptr);
	// These three pointers are borrowed from the configuration; free_devices releases only the id
	// and the struct itself.
	dev->env = env;
	dev->book = book;
	dev->store = store;
	return dev;
}

void add_device(devicelist *list, device *dev)
{
	TAILQ_INSERT_TAIL(list, dev, list);
}

// List order is processing order: the ban file, then each book followed directly by its stores.
// One book b1 with stores s1 and s2 gives BANFILE, b1, s1, s2.
void build_devices(devicelist *list, dux4l_conf_env *env, bool with_banfile)
{
	if (with_banfile && env->banfile_path != nullptr && env->banfile_path[0] != '\0')
		add_device(list, device_new(dt_banfile, "BANFILE", env, nullptr, nullptr));
	dux4l_conf_book *book;
	TAILQ_FOREACH(book, &env->books, list)
	{
		add_device(list, device_new(dt_book, book->id, env, book, nullptr));
		dux4l_conf_store *store;
		TAILQ_FOREACH(store, &book->stores, list)
		add_device(list, device_new(dt_store, store->id, env, book, store));
	}
}

void free_devices(devicelist *list)
{
	// Takes the head until the list is empty, since a plain TAILQ_FOREACH would read the link of
	// an entry already freed.
	while (device *dev = TAILQ_FIRST(list)) {
		ZAS_assert(dev->magic == DEVICE_MAGIC);
		TAILQ_REMOVE(list, dev, list);
		free(dev->id);
		dev->magic = 0;
		free(dev);
	}
}

// The ban spec of a kind the host does not support (25 bytes).
void unsupported_ban(uint8_t spec[25])
{
	// Layout: bytes 0 to 7 hold the current time as a double in host byte order, 8 to 12 are
	// fixed, 13 to 20 hold the eight characters without their NUL, and 21 to 24 keep the zeros set
	// here.
	memset(spec, 0, 25);
	const double now = ZTIM_real();
	memcpy(spec, &now, sizeof now);
	spec[8] = 0x80;
	spec[9] = 0x00;
	spec[10] = 0x00;
	spec[11] = 0x19;
	spec[12] = 0x01;
	memcpy(spec + 13, "qtag:foo", 8);
}

int write_unsupported_ban(device *dev, const uint8_t *spec, size_t len)
{
	dux4l_book *book = DUX4L_book_open(&g_out, dev->book, nullptr);
	if (book == nullptr)
		return -1;
	const dux4l_msg msg = DUX4L_book_msg(&g_out, book);
	// Stays -1 unless the checked close reports no error, so each path that falls through to the
	// book's close below returns a failure by default.
	int rv = -1;
	if (!DUX4L_book_has_banjrn(book)) {
		DUX4L_msg(&msg, MSG_ERR, "Book has no ban journal");
	} else {
		ZSC_dux4_banjrn zsc{};
		dux4l_banjrn *jrn = DUX4L_book_banjrn(&g_out, book, &zsc);
		if (jrn != nullptr) {
			iopanic_record rec{};
			// Installed before the ban is added, so that an I/O error during the write is in rec
			// when banjrn_close_checked looks at it.
			DUX4L_banjrn_set_iopanic(jrn, iopanic_recorder, &rec);
			DUX4L_banjrn_add(jrn, spec, len);
			char buf[320];
			const char *err = banjrn_close_checked(&jrn, &rec, &zsc, buf, sizeof buf);
			if (err != nullptr)
				DUX4L_msg(&msg, MSG_ERR, "Failed to write ban (%s)", err);
			else
				rv = 0;
		}
	}
	DUX4L_book_close(&book);
	return rv;
}

int run_command(cmd_e cmd, devicelist *list)
{
	int failed = 0;
	// main has loaded and validated the configuration by now, which is all this command asks for.
	if (cmd == cmd_e_checkconf)
		return 0;
	if (cmd == cmd_e_write_unsupported_bans) {
		uint8_t spec[25];
		unsupported_ban(spec);
		device *dev;
		TAILQ_FOREACH(dev, list, list)
		{
			if (dev->skip || dev->type != dt_book)
				continue;
			// Ends at the first failing book, unlike the loop for the other commands.
			if (write_unsupported_ban(dev, spec, sizeof spec) != 0)
				return -1;
		}
		return 0;
	}
	device *dev;
	TAILQ_FOREACH(dev, list, list)
	{
		if (dev->skip)
			continue;
		int rv = 0;
		switch (cmd) {
		case cmd_e_config: rv = cmd_configure(dev); break;
		case cmd_e_delete: rv = cmd_delete(dev); break;
		case cmd_e_resize: rv = cmd_resize(dev); break;
		case cmd_e_headers: rv = cmd_headers(dev); break;
		default: ZAS_assert(0);
		}
		// A failure is remembered but the rest still run: if the second of three devices fails,
		// the third is processed and the result is -1.
		if (rv != 0)
			failed = 1;
	}
	return failed ? -1 : 0;
}

int usage_error(const char *progname)
{
	// Pushes out the error message buffered on stdout, so that it comes before the usage text when
	// both streams go to the same terminal.
	fflush(stdout);
	usage(stderr, progname);
	return 1;
}

}  // namespace

dux4l_msg tool_msg()
{
	return DUX4L_msgsubject_static(&g_out, "mkfs.dux4");
}

int main(int argc, char **argv)
{
	const char *progname = argv[0];
	g_out = DUX4L_msgtarget_file(stdout);
	ZRND_SeedAll();
	const dux4l_msg msg = tool_msg();

	// With opterr 0 and the leading ':' in the option string, getopt prints nothing itself and
	// returns ':' for a missing argument, which is told apart from an unknown option below.
	opterr = 0;
	for (int c; (c = getopt(argc, argv, ":c:fhn:q")) != -1;) {
		switch (c) {
		case 'c': g_opts.config = optarg; break;
		case 'f': g_opts.force = 1; break;
		case 'h': usage(stdout, progname); return tool_printed(progname);
		case 'n': g_opts.instance = optarg; break;
		case 'q': DUX4L_msg_quiet++; break;
		case ':':
			DUX4L_msg(&msg, MSG_ERR, "Missing argument for option '%c'", optopt);
			return usage_error(progname);
		default:
			DUX4L_msg(&msg, MSG_ERR, "Unrecognized option '%c'", optopt);
			return usage_error(progname);
		}
	}
	if (g_opts.config == nullptr) {
		DUX4L_msg(&msg, MSG_ERR, "Missing 'c' argument");
		return usage_error(progname);
	}
	if (optind >= argc) {
		DUX4L_msg(&msg, MSG_ERR, "No command specified");
		return usage_error(progname);
	}
	const cmd_e cmd = parse_command(argv[optind]);
	if (cmd == cmd_e_invalid) {
		DUX4L_msg(&msg, MSG_ERR, "Invalid command '%s'", argv[optind]);
		return usage_error(progname);
	}
	optind++;

	dux4l_conf_env *env = DUX4L_conf_file(&g_out, g_opts.config);
	if (env == nullptr)
		return 1;
	if (DUX4L_conf_env_validate(&g_out, env) != 0) {
		DUX4L_conf_env_destroy(&env);
		return 1;
	}

	devicelist list;
	TAILQ_INIT(&list);
	const bool with_ids = optind < argc;
	build_devices(&list, env, !with_ids);
	int failed = 0;
	if (with_ids) {
		device *dev;
		// With ids given the selection starts empty, and each id clears the mark of one device.
		TAILQ_FOREACH(dev, &list, list)
		dev->skip = 1;
		for (int i = optind; i < argc && !failed; i++) {
			device *found = nullptr;
			TAILQ_FOREACH(dev, &list, list)
			{
				// Looking only at devices not yet selected lets a repeated id reach namesakes: if
				// two books each have a store s0, "s0 s0" selects both, and a third s0 is accepted
				// by the second search without effect.
				if (dev->skip && strcasecmp(dev->id, argv[i]) == 0) {
					found = dev;
					break;
				}
			}
			if (found == nullptr) {
				// Already selected by an earlier id: no second run, not unknown.
				TAILQ_FOREACH(dev, &list, list)
				{
					if (strcasecmp(dev->id, argv[i]) == 0) {
						found = dev;
						break;
					}
				}
			}
			if (found == nullptr) {
				DUX4L_msg(&msg, MSG_ERR, "Unknown device '%s'", argv[i]);
				failed = 1;
			} else {
				found->skip = 0;
			}
		}
	}
	// An unknown id ends the run before the command has touched a single device.
	if (failed) {
		free_devices(&list);
		DUX4L_conf_env_destroy(&env);
		return 1;
	}
	failed = run_command(cmd, &list) != 0;
	free_devices(&list);
	DUX4L_conf_env_destroy(&env);
	if (failed) {
		DUX4L_msg(&msg, MSG_ERR, "Abnormal exit");
		return 1;
	}
	DUX4L_msg(&msg, MSG_PROGRESS, "Finished successfully");
	return 0;
}
