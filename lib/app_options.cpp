// The option store: command-line words, configuration files and the environment, read into
// one list of named values that lives until the process ends.
#include "app.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace {

app_optval* optval_head = nullptr;

constexpr std::size_t list_step = 4;
constexpr std::size_t int_list_element_max_chars = 19;
// A line holds at most config_line_chars characters before its newline; a longer one is refused
// whole, since a cut would read its tail as a line of its own (a comment's last words as a
// setting).
constexpr std::size_t config_line_chars = app_config_line_chars;
constexpr std::size_t config_path_bytes = 128;

bool takes_value(int32_t type) {
    return (type & ~APP_OPT_MULTI) != 0;
}
bool is_multi(int32_t type) {
    return (type & APP_OPT_MULTI) != 0;
}

// A counter and a plain number keep one int as their value; a list of numbers keeps a growing
// array, and a list of texts shares its text list.
bool holds_single_int(int32_t type) {
    return type == APP_OPT_MULTI || type == APP_OPT_INT;
}

// The record's single int, made (as 0) at its first use; null when memory runs out. The kind of
// value follows the record's type, so a name keeps one type in every table that stores it.
int* single_int(app_optval* record) {
    if (record->value == nullptr) record->value = new (std::nothrow) int();
    return static_cast<int*>(record->value);
}

std::size_t round_up(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

// The whole text read as one int by strtol, base 0: at least one digit, nothing after it, and
// within the range of int. errno is left as it was.
bool read_whole_int(const char* text, int* out) {
    int saved = errno;
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(text, &end, 0);
    bool ok = end != text && *end == '\0' && errno == 0 && number >= INT_MIN && number <= INT_MAX;
    errno = saved;
    if (ok) *out = static_cast<int>(number);
    return ok;
}

std::size_t list_length(char* const* list) {
    std::size_t n = 0;
    if (list != nullptr) {
        while (list[n] != nullptr)
            ++n;
    }
    return n;
}

// Appends a copy of [begin, begin + length) to the record's text list, which keeps room for its
// closing null and grows four slots at a time.
bool text_list_append(app_optval* record, const char* begin, std::size_t length) {
    auto* list = static_cast<char**>(record->text);
    std::size_t n = list_length(list);
    std::size_t capacity = list != nullptr ? round_up(n + 1, list_step) : 0;
    if (n + 2 > capacity) {
        auto* grown =
            static_cast<char**>(std::realloc(list, (capacity + list_step) * sizeof(char*)));
        if (grown == nullptr) return false;
        list = grown;
        list[n] = nullptr;
        record->text = list;
    }
    char* copy = strndup(begin, length);
    if (copy == nullptr) return false;
    list[n] = copy;
    list[n + 1] = nullptr;
    return true;
}

// Appends a number to the record's int array (count first), which grows four ints at a time.
bool int_list_append(app_optval* record, int number) {
    auto* array = static_cast<int*>(record->value);
    auto n = static_cast<std::size_t>(array != nullptr ? array[0] : 0);
    std::size_t capacity = array != nullptr ? round_up(n + 1, list_step) : 0;
    if (n + 2 > capacity) {
        auto* grown = static_cast<int*>(std::realloc(array, (capacity + list_step) * sizeof(int)));
        if (grown == nullptr) return false;
        if (array == nullptr) grown[0] = 0;
        array = grown;
        record->value = array;
    }
    array[n + 1] = number;
    array[0] = static_cast<int>(n + 1);
    return true;
}

// One list element as an int: surrounding white space dropped, 1 to 19 characters left, read
// whole.
bool read_list_int(const char* begin, std::size_t length, int* out) {
    while (length > 0 && std::isspace(static_cast<unsigned char>(*begin))) {
        ++begin;
        --length;
    }
    while (length > 0 && std::isspace(static_cast<unsigned char>(begin[length - 1])))
        --length;
    if (length == 0 || length > int_list_element_max_chars) return false;
    std::array<char, int_list_element_max_chars + 1> element{};
    std::memcpy(element.data(), begin, length);
    return read_whole_int(element.data(), out);
}

int store_list(app_optval* record, int32_t type, const char* text) {
    const bool int_list = (type & ~APP_OPT_MULTI) == APP_OPT_INT;
    int result = 0;
    for (const char* p = text; *p != '\0';) {
        const char* comma = std::strchr(p, ',');
        std::size_t length =
            comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        if (!text_list_append(record, p, length)) {
            result = -1;
            break;
        }
        if (int_list) {
            int number = 0;
            if (!read_list_int(p, length, &number) || !int_list_append(record, number)) {
                result = -1;
                break;
            }
        }
        p += length;
        if (*p == ',') ++p;
    }
    // Kept in step even after a failure: the list may have moved while it grew.
    if (!int_list) record->value = record->text;
    return result;
}

// Each failed allocation is logged: the caller ends the start-up on it, and would otherwise do
// so without a word.
bool replace_text(app_optval* record, const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr) {
        LOG_SYSERR();
        return false;
    }
    std::free(record->text);
    record->text = copy;
    return true;
}

app_optval* optval_make(const app_option* entry) {
    auto* record = new (std::nothrow) app_optval();
    if (record == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    if (entry->name != nullptr) {
        record->name = strdup(entry->name);
        if (record->name == nullptr) {
            LOG_SYSERR();
            delete record;
            return nullptr;
        }
    }
    record->type = entry->type;
    record->next = optval_head;
    optval_head = record;
    return record;
}

const app_option* table_end(const app_option* table) {
    return opt_find_long(table, nullptr, 0);
}

// An operand goes to the terminating entry's record; its store result is not looked at.
void store_operand(const app_option* table, const char* arg) {
    const app_option* end = table_end(table);
    if (end->type == APP_OPT_NONE) dprint(0, "Warning: no argument needed!\n");
    (void)opt_store(end, arg);
}

bool looks_like_option(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

// "--name" or "--name=value" at argv[*index]; may take the next argument as the value.
int parse_long(int argc, char** argv, int* index, const app_option* table) {
    const char* arg = argv[*index];
    const char* name = arg + 2;
    const char* equals = std::strchr(name, '=');
    auto length = static_cast<int>(equals != nullptr ? equals - name : std::strlen(name));
    const app_option* entry = length > 0 ? opt_find_long(table, name, length) : nullptr;
    if (entry == nullptr) return *index;
    if (!takes_value(entry->type)) {
        if (equals != nullptr) {
            dprint(0, "Warning: option \"--%s\" should not have an argument\n", entry->name);
        }
        return opt_store(entry, "") < 0 ? -1 : 0;
    }
    const char* value = nullptr;
    if (equals != nullptr) {
        value = equals + 1;
    } else if (*index + 1 < argc && !looks_like_option(argv[*index + 1])) {
        value = argv[++*index];
    } else {
        dprint(0, "option \"%s\" require an argument\n", arg);
        return -1;
    }
    return opt_store(entry, value) < 0 ? -1 : 0;
}

// A word of short letters at argv[*index]; a letter taking a value must come last and takes the
// next argument, whatever it looks like.
int parse_short(int argc, char** argv, int* index, const app_option* table) {
    const char* arg = argv[*index];
    for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
        const app_option* entry = opt_find_short(table, *letter);
        if (entry == nullptr) return *index;
        if (!takes_value(entry->type)) {
            if (opt_store(entry, "") < 0) return -1;
            continue;
        }
        if (letter[1] != '\0' || *index + 1 >= argc) {
            dprint(0, "option \"-%c\" require an argument\n", *letter);
            return -1;
        }
        return opt_store(entry, argv[++*index]) < 0 ? -1 : 0;
    }
    return 0;
}

// One line of an option file, cut of its surrounding white space; comments and empty lines
// store nothing.
void read_config_line(const app_option* table, char* line, int line_number) {
    while (std::isspace(static_cast<unsigned char>(*line)))
        ++line;
    if (*line == '\0' || *line == '#') return;
    char* end = line + std::strlen(line);
    while (end > line && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';

    char* value = std::strchr(line, '=');
    if (value != nullptr) {
        char* name_end = value;
        *value++ = '\0';
        while (name_end > line && std::isspace(static_cast<unsigned char>(name_end[-1])))
            --name_end;
        *name_end = '\0';
    }
    const app_option* entry = opt_find_long(table, line, 0);
    if (entry == nullptr) {
        dprint(0, "invalid line %d\n", line_number);
        return;
    }
    if (optval_find(entry->name) != nullptr) return;
    // A bare name gives an option that wants a value nothing to store.
    if (value == nullptr && takes_value(entry->type)) return;
    (void)opt_store(entry, value != nullptr ? value : "");
}

// Reads the file's lines, at most app_config_file_bytes of it. A NUL byte ends its line's text.
void read_config_stream(const app_option* table, FILE* file, const char* name) {
    std::array<char, config_line_chars + 1> buffer;
    std::size_t length = 0;
    bool too_long = false;
    int line_number = 0;
    std::size_t total = 0;
    int c = 0;
    while ((c = std::getc(file)) != EOF) {
        if (++total > app_config_file_bytes) {
            LOG("%s: larger than %zu bytes: read no further than line %d", name,
                app_config_file_bytes, line_number);
            return;
        }
        if (c != '\n') {
            if (length < config_line_chars) {
                buffer[length++] = static_cast<char>(c);
            } else {
                too_long = true;
            }
            continue;
        }
        ++line_number;
        if (too_long) {
            LOG("%s: line %d is longer than %zu characters: ignored", name, line_number,
                config_line_chars);
        } else {
            buffer[length] = '\0';
            read_config_line(table, buffer.data(), line_number);
        }
        length = 0;
        too_long = false;
    }
    if (length == 0 && !too_long) return;
    ++line_number;
    if (too_long) {
        LOG("%s: line %d is longer than %zu characters: ignored", name, line_number,
            config_line_chars);
        return;
    }
    buffer[length] = '\0';
    read_config_line(table, buffer.data(), line_number);
}

} // namespace

// Only a regular file is read: a FIFO would hold the open (and the loop, on a reload) until a
// writer comes, a device such as /dev/zero never ends. The open itself must not wait either,
// so it is made without blocking and the kind of file is checked on the open descriptor.
FILE* app_open_config_file(const char* path, const char** why) {
    *why = nullptr;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) {
            LOG("%s: cannot open the option file: %m", path);
            *why = "cannot be opened";
        }
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        LOG("%s: cannot read the option file: fstat: %m", path);
        *why = "cannot be read";
    } else if (!S_ISREG(st.st_mode)) {
        LOG("%s: not a regular file: not read as an option file", path);
        *why = "not a regular file: not read";
    } else if (static_cast<uint64_t>(st.st_size) > app_config_file_bytes) {
        LOG("%s: %lld bytes, more than the %zu of an option file: not read", path,
            static_cast<long long>(st.st_size), app_config_file_bytes);
        *why = "larger than an option file may be: not read";
    } else if (FILE* file = ::fdopen(fd, "r"); file != nullptr) {
        return file;
    } else {
        LOG("%s: cannot read the option file: %m", path);
        *why = "cannot be read";
    }
    ::close(fd);
    return nullptr;
}

namespace {

void read_config_path(const app_option* table, const char* path) {
    const char* why = nullptr;
    FILE* file = app_open_config_file(path, &why);
    if (file == nullptr) return;
    read_config_stream(table, file, path);
    std::fclose(file);
}

} // namespace

int app_parse_args(int argc, char** argv, const app_option* table) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!looks_like_option(arg)) {
            store_operand(table, arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 >= argc) break;
            store_operand(table, argv[++i]);
            continue;
        }
        const int result =
            arg[1] == '-' ? parse_long(argc, argv, &i, table) : parse_short(argc, argv, &i, table);
        if (result != 0) return result;
    }
    return 0;
}

int app_load_config(const app_option* table, const char* progname) {
    for (const app_option* entry = table; entry->name != nullptr; ++entry) {
        if (entry->type != APP_OPT_CONFFILE) continue;
        if (app_getopt(entry->name, 1, 0) == nullptr) break;
        const char* path = nullptr;
        for (int i = 0; (path = app_getopt(entry->name, 1, i)) != nullptr; ++i) {
            read_config_path(table, path);
        }
        return 0;
    }
    if (progname == nullptr) return 0;

    std::array<char, config_path_bytes> path;
    // A path that does not fit is skipped rather than cut: a cut path names some other file.
    auto fits = [&path](int formed) {
        return formed >= 0 && static_cast<std::size_t>(formed) < path.size();
    };
    // Without HOME there is no user file to name.
    const char* home = std::getenv("HOME");
    if (home != nullptr &&
        fits(std::snprintf(path.data(), path.size(), "%s/.%src", home, progname)))
        read_config_path(table, path.data());
    if (fits(std::snprintf(path.data(), path.size(), "/etc/%s.conf", progname)))
        read_config_path(table, path.data());
    return 0;
}

int app_read_config(const app_option* table, FILE* file) {
    read_config_stream(table, file, "option file");
    return 0;
}

int app_load_env(const app_option* table) {
    for (const app_option* entry = table; entry->name != nullptr; ++entry) {
        if (entry->env == nullptr) continue;
        const char* value = std::getenv(entry->env);
        if (value == nullptr) continue;
        const app_optval* record = optval_find(entry->name);
        if (record == nullptr || record->text == nullptr) (void)opt_store(entry, value);
    }
    return 0;
}

int opt_store(const app_option* entry, const char* text) {
    app_optval* record = optval_find(entry->name);
    if (record == nullptr) record = optval_make(entry);
    if (record == nullptr) return -1;

    const int32_t type = entry->type;
    if (type == APP_OPT_NONE) return replace_text(record, "") ? 0 : -1;
    if (type == APP_OPT_MULTI) {
        int* count = single_int(record);
        if (count == nullptr) return -1;
        ++*count;
        return 0;
    }
    if (text == nullptr) return -1;
    if (is_multi(type)) return store_list(record, type, text);
    if (type == APP_OPT_INT) {
        int number = 0;
        if (!read_whole_int(text, &number)) return -1;
        int* value = single_int(record);
        if (value == nullptr || !replace_text(record, text)) return -1;
        *value = number;
        return 0;
    }
    return replace_text(record, text) ? 0 : -1;
}

const app_option* opt_find_long(const app_option* table, const char* name, int length) {
    if (table == nullptr || length < 0) return nullptr;
    const app_option* entry = table;
    for (; entry->name != nullptr; ++entry) {
        if (name == nullptr) continue;
        if (length == 0) {
            if (std::strcmp(entry->name, name) == 0) return entry;
        } else if (std::strncmp(entry->name, name, static_cast<std::size_t>(length)) == 0 &&
                   std::strlen(entry->name) == static_cast<std::size_t>(length)) {
            return entry;
        }
    }
    return name == nullptr && length == 0 ? entry : nullptr;
}

const app_option* opt_find_short(const app_option* table, char letter) {
    if (table == nullptr || letter == '\0') return nullptr;
    for (const app_option* entry = table; entry->name != nullptr; ++entry) {
        if (entry->letter == letter) return entry;
    }
    return nullptr;
}

app_optval* optval_find(const char* name) {
    for (app_optval* record = optval_head; record != nullptr; record = record->next) {
        if (name == nullptr ? record->name == nullptr
                            : record->name != nullptr && std::strcmp(record->name, name) == 0)
            return record;
    }
    return nullptr;
}

const char* app_getopt(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const bool indexed = (flags & 1) != 0;
    const int index = indexed ? va_arg(ap, int) : 0;
    int* reserved = (flags & 2) != 0 ? va_arg(ap, int*) : nullptr;
    va_end(ap);

    const app_optval* record = optval_find(name);
    if (reserved != nullptr) *reserved = record != nullptr ? static_cast<int>(record->reserved) : 0;
    if (record == nullptr) return nullptr;
    if (!indexed) return static_cast<const char*>(record->text);
    if (index < 0) return nullptr;
    if (!is_multi(record->type))
        return index == 0 ? static_cast<const char*>(record->text) : nullptr;
    if (!takes_value(record->type)) return nullptr; // a counter has no list
    auto* const* list = static_cast<char* const*>(record->text);
    if (static_cast<std::size_t>(index) >= list_length(list)) return nullptr;
    return list[index];
}

void* app_getoptv(const char* name) {
    const app_optval* record = optval_find(name);
    return record != nullptr ? record->value : nullptr;
}

int app_opt_isset(const char* name) {
    const char* text = app_getopt(name, 0);
    bool set = false;
    if (text != nullptr) {
        if (strcasecmp(text, "true") == 0) {
            set = true;
        } else {
            char* end = nullptr;
            int saved = errno;
            long number = std::strtol(text, &end, 0);
            errno = saved;
            set = end != text && number != 0;
        }
    }
    if (set) {
        LOG("%s is set", name);
    } else {
        LOG("%s not set", name);
    }
    return set ? 1 : 0;
}

void app_options_clear() {
    while (optval_head != nullptr) {
        app_optval* record = optval_head;
        optval_head = record->next;
        if (is_multi(record->type) && takes_value(record->type)) {
            auto** list = static_cast<char**>(record->text);
            for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i)
                std::free(list[i]);
        }
        if (holds_single_int(record->type)) {
            delete static_cast<int*>(record->value);
        } else if (record->value != record->text) {
            std::free(record->value);
        }
        std::free(record->text);
        std::free(record->name);
        delete record;
    }
}
