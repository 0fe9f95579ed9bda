/*
 *  Reader of the shared case tables in tests/cases/ (series.tsv,
 *  compound.tsv, jsd.tsv), which the R tests read as well.  A table is
 *  plain text: lines starting with # are comments, the first other line
 *  names the fields, every further line is one case with its fields
 *  separated by tabs.  A field of "-" is absent.  Reals are read with
 *  strtod, which takes decimal, exact hexadecimal (%a), Inf and NaN, as R's
 *  as.numeric does.
 *
 *  The tables are found beside this header's own folder.
 */
#ifndef VELMAR_TEST_CASES_H
#define VELMAR_TEST_CASES_H

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cases {

inline std::string directory()
{
    std::string here = __FILE__;
    std::string::size_type slash = here.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) + "/../cases";
}

/* One case: its fields by the names of the header line. */
struct Row {
    std::vector<std::string> names, fields;

    const std::string &text(const std::string &name) const
    {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name)
                return fields[i];
        throw std::runtime_error("no field " + name);
    }
    bool has(const std::string &name) const { return text(name) != "-"; }
    double real(const std::string &name) const
    {
        const std::string &s = text(name);
        char *end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0')
            throw std::runtime_error("field " + name + " is not a real: " + s);
        return v;
    }
    /* A field holding reals separated by commas. */
    std::vector<double> reals(const std::string &name) const
    {
        std::vector<double> out;
        std::stringstream ss(text(name));
        std::string item;
        while (std::getline(ss, item, ',')) {
            char *end = nullptr;
            out.push_back(std::strtod(item.c_str(), &end));
            if (item.empty() || *end != '\0')
                throw std::runtime_error("field " + name + " holds a non-real: " + item);
        }
        return out;
    }
    std::string name() const { return text("name"); }
};

/* Failure messages and test names show the case's name. */
inline void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name();
}

inline std::vector<Row> read(const std::string &table)
{
    const std::string path = directory() + "/" + table;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<std::string> names;
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::string::size_type start = 0, tab;
        while ((tab = line.find('\t', start)) != std::string::npos) {
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(line.substr(start));
        if (names.empty()) {
            names = fields;
            continue;
        }
        if (fields.size() != names.size())
            throw std::runtime_error(path + ": wrong number of fields in " + line);
        rows.push_back(Row{names, fields});
    }
    return rows;
}

/* The cases of a table whose field `field` is one of `values`. */
inline std::vector<Row> select(const std::vector<Row> &rows, const std::string &field,
                               const std::vector<std::string> &values)
{
    std::vector<Row> out;
    for (const Row &r : rows)
        for (const std::string &v : values)
            if (r.text(field) == v)
                out.push_back(r);
    return out;
}

} // namespace cases

#endif /* VELMAR_TEST_CASES_H */
