/*
 * veridi-quality: how well the fail-slow detector finds the labelled disks
 * of recorded clusters, beside a fixed latency threshold.
 *
 *   veridi-quality DATA LABELS
 *
 * DATA holds one folder per cluster in the layout of veridi --replay
 * (CLUSTER/HOST/DAY.csv); LABELS is a CSV of the disks known to fail slowly
 * (cluster,host_name,workload,disk_id). Every disk of the data is one case:
 * flagged or not, failing or not. The fixed rule flags a disk whose median
 * window latency is above its threshold (50 ms, as veridi's sample has it).
 *
 * Besides the data as recorded it prints rows that check that the figures
 * are not the data's: all latencies times 0.1 and times 10, each host cut
 * to 4 disks (its failing ones, then the others in number order), and each
 * cluster judged by figures chosen on the other one only (the detector's
 * slowdown ratio, the fixed rule's threshold: the middle of the range that
 * scores best there).
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "replay.h"
#include "util.h"

namespace {

struct Cluster {
    std::string name;
    std::vector<replay::Host> hosts;
};

using Key = std::tuple<std::string, std::string, std::string>; // cluster, host, disk
using Labels = std::set<Key>;

struct Score {
    long tp = 0, fp = 0, fn = 0, tn = 0;
    double precision() const {
        return tp + fp == 0 ? 0 : static_cast<double>(tp) / static_cast<double>(tp + fp);
    }
    double recall() const {
        return tp + fn == 0 ? 0 : static_cast<double>(tp) / static_cast<double>(tp + fn);
    }
    double mcc() const {
        double d = std::sqrt(static_cast<double>(tp + fp) * static_cast<double>(tp + fn) *
                             static_cast<double>(tn + fp) * static_cast<double>(tn + fn));
        return d == 0 ? 0
                      : (static_cast<double>(tp) * static_cast<double>(tn) -
                         static_cast<double>(fp) * static_cast<double>(fn)) /
                            d;
    }
};

/* The disks of a host, by name. */
std::set<std::string> disks_of(const replay::Host &h) {
    std::set<std::string> out;
    for (const auto &w : h.windows)
        for (const auto &s : w.samples)
            out.insert(s.name);
    return out;
}

using Flagger = std::function<std::set<std::string>(const replay::Host &)>;

Score score(const std::vector<const Cluster *> &clusters, const Labels &labels,
            const Flagger &flag) {
    Score s;
    for (const Cluster *c : clusters)
        for (const replay::Host &h : c->hosts) {
            std::set<std::string> flagged = flag(h);
            for (const std::string &disk : disks_of(h)) {
                bool failing = labels.count({c->name, h.name, disk}) != 0;
                bool f = flagged.count(disk) != 0;
                (failing ? (f ? s.tp : s.fn) : (f ? s.fp : s.tn))++;
            }
        }
    return s;
}

Flagger detector_rule(double slow_ratio) {
    return [slow_ratio](const replay::Host &h) {
        detector::Rule rule;
        rule.slow_ratio = slow_ratio;
        std::vector<std::string> f = replay::flagged(h, rule);
        return std::set<std::string>(f.begin(), f.end());
    };
}

Flagger fixed_rule(double threshold_ms) {
    return [threshold_ms](const replay::Host &h) {
        std::set<std::string> out;
        for (const std::string &disk : disks_of(h)) {
            std::vector<double> ms;
            for (const auto &w : h.windows)
                for (const auto &s : w.samples)
                    if (s.name == disk)
                        ms.push_back(s.latency_ms);
            if (ms.empty())
                continue;
            std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2),
                             ms.end());
            if (ms[ms.size() / 2] > threshold_ms)
                out.insert(disk);
        }
        return out;
    };
}

/* The clusters with every latency times factor. */
std::vector<Cluster> scaled(const std::vector<Cluster> &in, double factor) {
    std::vector<Cluster> out = in;
    for (Cluster &c : out)
        for (replay::Host &h : c.hosts)
            for (replay::Window &w : h.windows)
                for (detector::Sample &s : w.samples)
                    s.latency_ms *= factor;
    return out;
}

/* The number in a disk's name, for number order (disk2 before disk10). */
long number_of(const std::string &name) {
    std::size_t i = name.find_first_of("0123456789");
    return i == std::string::npos ? 0 : std::strtol(name.c_str() + i, nullptr, 10);
}

/*
 * Each host cut to n disks: its failing ones first, then the others in
 * number order. With one_failing, a host with several failing disks becomes
 * one host per failing disk, each with that disk and its first healthy ones.
 */
std::vector<Cluster> cut(const std::vector<Cluster> &in, const Labels &labels, std::size_t n,
                         bool one_failing) {
    std::vector<Cluster> out = in;
    for (Cluster &c : out) {
        if (one_failing) {
            std::vector<replay::Host> split;
            for (const replay::Host &h : c.hosts) {
                std::vector<std::string> failing;
                for (const std::string &disk : disks_of(h))
                    if (labels.count({c.name, h.name, disk}) != 0)
                        failing.push_back(disk);
                if (failing.size() <= 1) {
                    split.push_back(h);
                    continue;
                }
                for (const std::string &keep : failing) {
                    replay::Host part = h;
                    for (replay::Window &w : part.windows)
                        std::erase_if(w.samples, [&](const auto &s) {
                            return s.name != keep && labels.count({c.name, h.name, s.name}) != 0;
                        });
                    split.push_back(std::move(part));
                }
            }
            c.hosts = std::move(split);
        }
        for (replay::Host &h : c.hosts) {
            std::set<std::string> all = disks_of(h);
            std::vector<std::string> order(all.begin(), all.end());
            std::stable_sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
                bool fa = labels.count({c.name, h.name, a}) != 0;
                bool fb = labels.count({c.name, h.name, b}) != 0;
                return fa != fb ? fa : number_of(a) < number_of(b);
            });
            std::set<std::string> keep(order.begin(),
                                       order.begin() +
                                           static_cast<std::ptrdiff_t>(std::min(n, order.size())));
            for (replay::Window &w : h.windows)
                std::erase_if(w.samples, [&](const auto &s) { return keep.count(s.name) == 0; });
        }
    }
    return out;
}

/*
 * The figure a rule would get from clusters alone: the geometric middle of
 * the range of grid values that score the best MCC there, so that it sits
 * as far as it can from both the healthy and the failing disks seen.
 */
double chosen(const std::vector<const Cluster *> &clusters, const Labels &labels,
              const std::vector<double> &grid, const std::function<Flagger(double)> &rule,
              double &lo_value, double &hi_value) {
    std::vector<double> mcc;
    for (double g : grid)
        mcc.push_back(score(clusters, labels, rule(g)).mcc());
    double best = *std::max_element(mcc.begin(), mcc.end());
    std::size_t lo = 0;
    std::size_t hi = 0;
    bool any = false;
    for (std::size_t i = 0; i < grid.size(); i++)
        if (mcc[i] >= best - 1e-12) {
            lo = any ? lo : i;
            hi = i;
            any = true;
        }
    lo_value = grid[lo];
    hi_value = grid[hi];
    return std::sqrt(grid[lo] * grid[hi]);
}

void row(const char *what, const char *rule, const Score &s) {
    printf("%-34s %-26s %5ld %4ld %4ld %9.3f %6.3f %6.3f\n", what, rule, s.tp, s.fp, s.fn,
           s.precision(), s.recall(), s.mcc());
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: veridi-quality DATA LABELS\n");
        return 64;
    }
    const std::string data = argv[1];
    Labels labels;
    {
        std::string text;
        if (!util::read_file(argv[2], text)) {
            fprintf(stderr, "veridi-quality: cannot read %s\n", argv[2]);
            return 66;
        }
        std::size_t start = text.find('\n'); // the header
        while (start != std::string::npos && start + 1 < text.size()) {
            std::size_t end = text.find('\n', start + 1);
            std::string line = text.substr(start + 1, end - start - 1);
            std::vector<std::string> f;
            for (std::size_t at = 0; at <= line.size();) {
                std::size_t comma = std::min(line.find(',', at), line.size());
                f.push_back(line.substr(at, comma - at));
                at = comma + 1;
            }
            if (f.size() >= 4)
                labels.insert({f[0], f[1], f[3]});
            start = end;
        }
    }
    std::vector<Cluster> clusters;
    std::vector<std::string> names;
    std::string error;
    if (!replay::host_names(data, names, error)) {
        fprintf(stderr, "veridi-quality: %s\n", error.c_str());
        return 66;
    }
    for (const std::string &name : names) {
        Cluster c{name, {}};
        std::string folder = data;
        folder += "/";
        folder += name;
        std::vector<std::string> hosts;
        if (!replay::host_names(folder, hosts, error)) {
            fprintf(stderr, "veridi-quality: %s\n", error.c_str());
            return 66;
        }
        for (const std::string &h : hosts) {
            replay::Host host;
            if (replay::load_host(folder, h, host, error) != replay::Load::ok) {
                fprintf(stderr, "veridi-quality: %s\n", error.c_str());
                return 65;
            }
            c.hosts.push_back(std::move(host));
        }
        clusters.push_back(std::move(c));
    }
    if (clusters.size() != 2) {
        fprintf(stderr, "veridi-quality: two clusters expected in %s\n", data.c_str());
        return 65;
    }

    const detector::Rule defaults;
    const double fixed_ms = 50;
    char detector_name[64];
    snprintf(detector_name, sizeof(detector_name), "detector (%.2fx peers)", defaults.slow_ratio);
    char fixed_name[64];
    snprintf(fixed_name, sizeof(fixed_name), "fixed %.0f ms", fixed_ms);

    printf("%-34s %-26s %5s %4s %4s %9s %6s %6s\n", "data", "rule", "TP", "FP", "FN", "precision",
           "recall", "MCC");
    auto both_rules = [&](const std::string &what, const std::vector<const Cluster *> &set) {
        row(what.c_str(), detector_name, score(set, labels, detector_rule(defaults.slow_ratio)));
        row(what.c_str(), fixed_name, score(set, labels, fixed_rule(fixed_ms)));
    };
    const Cluster &a = clusters[0];
    const Cluster &c = clusters[1];
    both_rules(a.name, {&a});
    both_rules(c.name, {&c});
    both_rules("both", {&a, &c});

    for (double factor : {0.1, 10.0}) {
        std::vector<Cluster> s = scaled(clusters, factor);
        char what[64];
        snprintf(what, sizeof(what), "both, latencies x%g", factor);
        both_rules(what, {&s[0], &s[1]});
    }
    {
        std::vector<Cluster> s = scaled(clusters, 1);
        for (auto &h : s[0].hosts)
            for (auto &w : h.windows)
                for (auto &x : w.samples)
                    x.latency_ms *= 10;
        both_rules("both, " + a.name + " x10 only", {&s[0], &s[1]});
    }
    {
        std::vector<Cluster> s = cut(clusters, labels, 4, false);
        both_rules("both, 4 disks per host", {&s[0], &s[1]});
        std::vector<Cluster> one = cut(clusters, labels, 4, true);
        both_rules("both, 4 disks, 1 failing per host", {&one[0], &one[1]});
    }
    std::vector<double> ratios;
    for (int step = 1; step <= 100; step++) // 1.02 to 3.00
        ratios.push_back(1 + 0.02 * step);
    std::vector<double> thresholds;
    for (int ms = 5; ms <= 500; ms += 5)
        thresholds.push_back(ms);
    for (auto [train, test] : {std::pair{&a, &c}, std::pair{&c, &a}}) {
        double rlo = 0, rhi = 0, tlo = 0, thi = 0;
        double r = chosen({train}, labels, ratios, detector_rule, rlo, rhi);
        double t = chosen({train}, labels, thresholds, fixed_rule, tlo, thi);
        std::string what = test->name + ", figures from " + train->name;
        char dn[64], fn[64];
        snprintf(dn, sizeof(dn), "detector %.2fx (%.2f-%.2f)", r, rlo, rhi);
        snprintf(fn, sizeof(fn), "fixed %.0f ms (%.0f-%.0f)", t, tlo, thi);
        row(what.c_str(), dn, score({test}, labels, detector_rule(r)));
        row(what.c_str(), fn, score({test}, labels, fixed_rule(t)));
    }
    return 0;
}
