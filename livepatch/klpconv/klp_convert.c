/*
 * klp-convert: the post-link step of the live-patch modules. Rewrites a built module so that its references
 * to a target module's non-exported symbols become live-patch relocations, which the kernel resolves when it
 * applies the patch: each named undefined symbol becomes ".klp.sym.OBJ.NAME,0" in section SHN_LIVEPATCH and
 * the relocations that use it move from ".rela.SEC" to ".klp.rela.OBJ.SEC" (SHF_RELA_LIVEPATCH). Every other
 * undefined symbol must be exported by one of the given Module.symvers files, or the build fails; an export
 * that modpost did not version (a module the patch does not depend on) gets its "__versions" entry here.
 *
 *   klp-convert -o OBJECT -s NAME[,NAME...] [-e Module.symvers]... MODULE.ko
 *
 * Single-threaded command-line program; the module is rewritten in place.
 */
#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef SHN_LIVEPATCH
#define SHN_LIVEPATCH 0xff20
#endif
#ifndef SHF_RELA_LIVEPATCH
#define SHF_RELA_LIVEPATCH 0x00100000
#endif

struct name_list {
	char **names;
	size_t count;
	bool *used;
	unsigned long *crcs;
};

/* One entry of a module's "__versions" section, as the kernel reads it. */
struct modversion {
	unsigned long crc;
	char name[64 - sizeof(unsigned long)];
};

static void die(const char *what)
{
	fprintf(stderr, "klp-convert: %s\n", what);
	exit(1);
}

static void die_elf(const char *what)
{
	fprintf(stderr, "klp-convert: %s: %s\n", what, elf_errmsg(-1));
	exit(1);
}

static void *xrealloc(void *p, size_t n)
{
	p = realloc(p, n ? n : 1);
	if (!p)
		die("out of memory");
	return p;
}

static void list_add(struct name_list *list, const char *name, size_t len, unsigned long crc)
{
	list->names = xrealloc(list->names, (list->count + 1) * sizeof(*list->names));
	list->used = xrealloc(list->used, (list->count + 1) * sizeof(*list->used));
	list->crcs = xrealloc(list->crcs, (list->count + 1) * sizeof(*list->crcs));
	list->crcs[list->count] = crc;
	list->names[list->count] = strndup(name, len);
	if (!list->names[list->count])
		die("out of memory");
	list->used[list->count] = false;
	list->count++;
}

static ssize_t list_find(const struct name_list *list, const char *name)
{
	size_t i;

	for (i = 0; i < list->count; i++)
		if (strcmp(list->names[i], name) == 0)
			return (ssize_t)i;
	return -1;
}

/* Module.symvers: "CRC<TAB>NAME<TAB>MODULE<TAB>KIND[<TAB>NAMESPACE]" per line. */
static void read_symvers(struct name_list *exports, const char *path)
{
	char line[1024];
	FILE *f = fopen(path, "r");

	if (!f) {
		fprintf(stderr, "klp-convert: %s: %s\n", path, strerror(errno));
		exit(1);
	}
	while (fgets(line, sizeof(line), f)) {
		char *name = strchr(line, '\t');
		char *end;

		if (!name)
			continue;
		name++;
		end = strchr(name, '\t');
		if (!end)
			continue;
		list_add(exports, name, (size_t)(end - name), strtoul(line, NULL, 16));
	}
	fclose(f);
}

/* Appends text to a string-table section; returns the new string's offset. */
static size_t strtab_append(Elf_Scn *scn, const char *text)
{
	Elf_Data *data = elf_getdata(scn, NULL);
	size_t len = strlen(text) + 1, offset;
	char *buf;

	if (!data || elf_getdata(scn, data))
		die("string table in more than one piece");
	offset = data->d_size;
	buf = xrealloc(NULL, data->d_size + len);
	memcpy(buf, data->d_buf, data->d_size);
	memcpy(buf + offset, text, len);
	data->d_buf = buf; /* lives until the program ends */
	data->d_size += len;
	elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
	return offset;
}

static Elf_Scn *find_symtab(Elf *elf)
{
	Elf_Scn *scn = NULL;
	GElf_Shdr sh;

	while ((scn = elf_nextscn(elf, scn)))
		if (gelf_getshdr(scn, &sh) && sh.sh_type == SHT_SYMTAB)
			return scn;
	die("no symbol table");
	return NULL;
}

/* Marks the named undefined symbols as live-patch symbols; checks every other undefined one. */
static bool *convert_symbols(Elf *elf, Elf_Scn *symscn, const char *object, struct name_list *klp,
			     struct name_list *exports)
{
	Elf_Data *data = elf_getdata(symscn, NULL);
	GElf_Shdr sh;
	size_t count, i;
	bool *is_klp, failed = false;
	char text[512];

	gelf_getshdr(symscn, &sh);
	count = sh.sh_size / sh.sh_entsize;
	is_klp = calloc(count, sizeof(*is_klp));
	if (!is_klp)
		die("out of memory");
	for (i = 1; i < count; i++) {
		GElf_Sym sym;
		const char *name;
		ssize_t at;

		if (!gelf_getsym(data, (int)i, &sym))
			die_elf("symbol");
		name = elf_strptr(elf, sh.sh_link, sym.st_name);
		if (sym.st_shndx == SHN_LIVEPATCH)
			die("module already converted");
		if (sym.st_shndx != SHN_UNDEF || !name || !*name)
			continue;
		at = list_find(klp, name);
		if (at < 0) {
			at = list_find(exports, name);
			if (at < 0) {
				fprintf(stderr, "klp-convert: unresolved symbol %s\n", name);
				failed = true;
			} else {
				exports->used[at] = true;
			}
			continue;
		}
		klp->used[at] = true;
		snprintf(text, sizeof(text), ".klp.sym.%s.%s,0", object, name);
		sym.st_name = strtab_append(elf_getscn(elf, sh.sh_link), text);
		sym.st_shndx = SHN_LIVEPATCH;
		sym.st_info = GELF_ST_INFO(STB_GLOBAL, GELF_ST_TYPE(sym.st_info));
		if (!gelf_update_sym(data, (int)i, &sym))
			die_elf("update symbol");
		is_klp[i] = true;
	}
	elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
	for (i = 0; i < klp->count; i++) {
		if (!klp->used[i]) {
			fprintf(stderr, "klp-convert: %s is not referenced by the module\n", klp->names[i]);
			failed = true;
		}
	}
	if (failed)
		exit(1);
	return is_klp;
}

/* Moves the relocations that use live-patch symbols into ".klp.rela.OBJECT.SECTION" sections. */
static void move_relocations(Elf *elf, size_t symndx, const char *object, const bool *is_klp)
{
	size_t shstrndx, nsec, s;
	Elf_Scn *shstr;
	char text[512];

	if (elf_getshdrstrndx(elf, &shstrndx) || elf_getshdrnum(elf, &nsec))
		die_elf("section headers");
	shstr = elf_getscn(elf, shstrndx);
	for (s = 1; s < nsec; s++) {
		Elf_Scn *scn = elf_getscn(elf, s), *target, *out;
		Elf_Data *data, *outdata;
		GElf_Shdr sh, tsh, osh;
		GElf_Rela *keep, *moved;
		size_t n, i, nkeep = 0, nmoved = 0;

		if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_RELA || (sh.sh_flags & SHF_RELA_LIVEPATCH) ||
		    sh.sh_link != symndx)
			continue;
		data = elf_getdata(scn, NULL);
		n = sh.sh_size / sh.sh_entsize;
		keep = xrealloc(NULL, n * sizeof(*keep));
		moved = xrealloc(NULL, n * sizeof(*moved));
		for (i = 0; i < n; i++) {
			GElf_Rela r;

			if (!gelf_getrela(data, (int)i, &r))
				die_elf("relocation");
			if (is_klp[GELF_R_SYM(r.r_info)])
				moved[nmoved++] = r;
			else
				keep[nkeep++] = r;
		}
		if (nmoved == 0) {
			free(keep);
			free(moved);
			continue;
		}
		target = elf_getscn(elf, sh.sh_info);
		if (!target || !gelf_getshdr(target, &tsh) || !(tsh.sh_flags & SHF_ALLOC)) {
			fprintf(stderr, "klp-convert: %s relocates a section that is not loaded\n",
				elf_strptr(elf, shstrndx, sh.sh_name));
			exit(1);
		}
		for (i = 0; i < nkeep; i++)
			gelf_update_rela(data, (int)i, &keep[i]);
		data->d_size = nkeep * sh.sh_entsize;
		elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);

		out = elf_newscn(elf);
		outdata = out ? elf_newdata(out) : NULL;
		if (!outdata)
			die_elf("new section");
		outdata->d_type = ELF_T_RELA;
		outdata->d_size = nmoved * sh.sh_entsize;
		outdata->d_buf = xrealloc(NULL, outdata->d_size);
		outdata->d_align = 8;
		outdata->d_version = EV_CURRENT;
		for (i = 0; i < nmoved; i++)
			gelf_update_rela(outdata, (int)i, &moved[i]);
		snprintf(text, sizeof(text), ".klp.rela.%s.%s", object, elf_strptr(elf, shstrndx, tsh.sh_name));
		gelf_getshdr(out, &osh);
		osh.sh_name = strtab_append(shstr, text);
		osh.sh_type = SHT_RELA;
		osh.sh_flags = SHF_ALLOC | SHF_INFO_LINK | SHF_RELA_LIVEPATCH;
		osh.sh_link = symndx;
		osh.sh_info = sh.sh_info;
		osh.sh_entsize = sh.sh_entsize;
		osh.sh_addralign = 8;
		if (!gelf_update_shdr(out, &osh))
			die_elf("update section");
		/* the old section's size follows its data */
		gelf_getshdr(scn, &sh);
		sh.sh_size = data->d_size;
		gelf_update_shdr(scn, &sh);
		free(keep);
		free(moved);
	}
}

/*
 * Adds a "__versions" entry for every used export that modpost left without one (an export of a module the
 * patch does not declare as a dependency): the loader refuses a symbol without its version.
 */
static void add_versions(Elf *elf, const struct name_list *exports)
{
	size_t shstrndx, nsec, s, i, n;
	Elf_Data *data = NULL;
	struct modversion *table;

	if (elf_getshdrstrndx(elf, &shstrndx) || elf_getshdrnum(elf, &nsec))
		die_elf("section headers");
	for (s = 1; s < nsec && !data; s++) {
		Elf_Scn *scn = elf_getscn(elf, s);
		GElf_Shdr sh;

		if (gelf_getshdr(scn, &sh) && strcmp(elf_strptr(elf, shstrndx, sh.sh_name), "__versions") == 0)
			data = elf_getdata(scn, NULL);
	}
	if (!data)
		return; /* a kernel without symbol versions */
	if (data->d_size % sizeof(*table) || elf_getdata(elf_getscn(elf, s - 1), data))
		die("unexpected __versions section");
	n = data->d_size / sizeof(*table);
	table = xrealloc(NULL, data->d_size);
	memcpy(table, data->d_buf, data->d_size);
	for (i = 0; i < exports->count; i++) {
		size_t j;

		if (!exports->used[i])
			continue;
		for (j = 0; j < n; j++)
			if (strncmp(table[j].name, exports->names[i], sizeof(table[j].name)) == 0)
				break;
		if (j < n)
			continue;
		if (strlen(exports->names[i]) >= sizeof(table[0].name))
			die("symbol name too long for __versions");
		table = xrealloc(table, (n + 1) * sizeof(*table));
		memset(&table[n], 0, sizeof(*table));
		table[n].crc = exports->crcs[i];
		strcpy(table[n].name, exports->names[i]);
		n++;
	}
	data->d_buf = table; /* lives until the program ends */
	data->d_size = n * sizeof(*table);
	elf_flagdata(data, ELF_C_SET, ELF_F_DIRTY);
}

int main(int argc, char **argv)
{
	struct name_list klp = { 0 }, exports = { 0 };
	const char *object = NULL;
	Elf_Scn *symscn;
	Elf *elf;
	bool *is_klp;
	int opt, fd;

	while ((opt = getopt(argc, argv, "o:s:e:")) != -1) {
		switch (opt) {
		case 'o':
			object = optarg;
			break;
		case 's': {
			const char *p = optarg;

			while (*p) {
				size_t len = strcspn(p, ",");

				if (len)
					list_add(&klp, p, len, 0);
				p += len + (p[len] == ',');
			}
			break;
		}
		case 'e':
			read_symvers(&exports, optarg);
			break;
		default:
			die("usage: klp-convert -o OBJECT -s NAME[,NAME...] [-e Module.symvers]... MODULE.ko");
		}
	}
	if (!object || !klp.count || optind + 1 != argc || strchr(object, '.'))
		die("usage: klp-convert -o OBJECT -s NAME[,NAME...] [-e Module.symvers]... MODULE.ko");

	if (elf_version(EV_CURRENT) == EV_NONE)
		die_elf("libelf");
	fd = open(argv[optind], O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "klp-convert: %s: %s\n", argv[optind], strerror(errno));
		return 1;
	}
	elf = elf_begin(fd, ELF_C_RDWR, NULL);
	if (!elf || elf_kind(elf) != ELF_K_ELF || gelf_getclass(elf) != ELFCLASS64)
		die_elf("not a 64-bit ELF module");
	symscn = find_symtab(elf);
	is_klp = convert_symbols(elf, symscn, object, &klp, &exports);
	move_relocations(elf, elf_ndxscn(symscn), object, is_klp);
	add_versions(elf, &exports);
	if (elf_update(elf, ELF_C_WRITE) < 0)
		die_elf("write");
	elf_end(elf);
	close(fd);
	return 0;
}
