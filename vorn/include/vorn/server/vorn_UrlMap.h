// vorn_UrlMap: a tree that maps URL paths to values, keyed by path segment.
// A route segment "*" matches any one request segment; ":name" does the same
// and captures the request segment as the URL parameter "name"; a request
// path deeper than every route is served by the deepest valued route on its
// way. Segments and parameter names compare without regard to ASCII case.
//
// Owns: its nodes and a copy of each value (the value's target, a handler
// say, is the caller's). Threads: one thread at a time, no lock; the map must
// not change while a lookup runs. Must not: be copied.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

// URL parameters by name (case-insensitive) as a lookup captured them.
typedef HashMap<std::string, std::string, hash_ci, equal_ci> HttpUrlParamMap;

namespace detail {
// The path's non-empty pieces between '/' characters, nothing trimmed: "/",
// "" and "//" give none, "/a//b/" gives "a" and "b".
std::vector<std::string> split_url_path(const std::string& path);
// The child key of wildcard and parameter segments.
const std::string& url_wildcard_key();
}  // namespace detail

template <class T>
class UrlMap {
public:
    typedef T value_type;

    class Node {
    public:
        typedef HashMap<std::string, std::unique_ptr<Node>, hash_ci, equal_ci> ChildMap;

        Node(const std::string& key, Node* parent) : m_key(key), m_children(0), m_parent(parent) {}
        // Children first, then the value's copy (its target is untouched).
        ~Node() {
            m_children.clear();
            m_value.reset();
        }
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        // The node that serves `segments` (count of them) below this one:
        // the deepest valued node on the one way walked, where an exact child
        // is taken before the "*" child and never given up for it. Null when
        // none.
        Node* find(const std::string* segments, std::size_t count) {
            Node* best = m_value ? this : nullptr;
            if (count == 0) return best;
            auto it = m_children.find(segments[0]);
            if (it == m_children.end()) it = m_children.find(detail::url_wildcard_key());
            if (it == m_children.end()) return best;
            Node* below = it->second->find(segments + 1, count - 1);
            return below != nullptr ? below : best;
        }

        // The node `segments` lead to by exact keys ("*" only as a key: no
        // wildcard matching, no deeper route serving), valued or not. Null
        // when the way does not exist.
        Node* find_exact(const std::string* segments, std::size_t count) {
            Node* n = this;
            for (std::size_t i = 0; i < count && n != nullptr; ++i) {
                auto it = n->m_children.find(segments[i]);
                n = it == n->m_children.end() ? nullptr : it->second.get();
            }
            return n;
        }

        // Stores `value` at the node `segments` lead to below this one,
        // making the nodes on the way; a segment ":name" is the key "*" and
        // names its position's parameter. As the map's insert: a node that
        // holds a value keeps it (and its names), and the second member is
        // false.
        std::pair<Node*, bool> insert(const std::string* segments, std::size_t count,
                                      const T& value) {
            std::vector<std::string> names(count);
            Node* n = this;
            for (std::size_t i = 0; i < count; ++i) {
                const bool param = !segments[i].empty() && segments[i][0] == ':';
                if (param) names[i] = segments[i].substr(1);
                const std::string& key = param ? detail::url_wildcard_key() : segments[i];
                std::unique_ptr<Node>& child = n->m_children[key];
                if (!child) child.reset(new Node(key, n));
                n = child.get();
            }
            if (n->m_value) return std::make_pair(n, false);
            n->m_wildcards = std::move(names);
            n->m_value.reset(new T(value));
            VORN_DEB_SUBJ(
                DEB_TRACE, "QVT.UrlMap",
                "inserted node with value addr " << static_cast<const void*>(n->m_value.get()));
            return std::make_pair(n, true);
        }

        // Drops the value of the node `segments` lead to (exact keys, no
        // wildcard matching) and prunes the nodes on the way that are left
        // without value and children. The node itself is never deleted here.
        void remove(const std::string* segments, std::size_t count) {
            if (count == 0) {
                m_value.reset();
                return;
            }
            auto it = m_children.find(segments[0]);
            if (it == m_children.end()) return;
            it->second->remove(segments + 1, count - 1);
            if (it->second->prunable()) m_children.erase(it);
        }

        // "/" for the root, else "/" and the keys from the root down.
        std::string path() const {
            if (m_parent == nullptr) return "/";
            std::string out;
            build_path(out, 0);
            return out;
        }
        // Appends "/key" for every node below the root down to this one,
        // reserving the whole length once.
        void build_path(std::string& out, std::size_t length_hint) const {
            if (m_parent == nullptr) {
                out.reserve(out.size() + length_hint);
                return;
            }
            m_parent->build_path(out, length_hint + m_key.size() + 1);
            out += '/';
            out += m_key;
        }

        // The post-order successor among all nodes (valued or not): the next
        // sibling's first leaf, else the nearest valued ancestor; null after
        // the root.
        Node* next() const {
            const Node* n = this;
            while (n->m_parent != nullptr) {
                const ChildMap& siblings = n->m_parent->m_children;
                auto it = siblings.find(n->m_key);
                if (++it != siblings.end()) return it->second->first_leaf();
                n = n->m_parent;
                if (n->m_value) return const_cast<Node*>(n);
            }
            return nullptr;
        }

        Node* first_leaf() {
            Node* n = this;
            while (!n->m_children.empty()) n = n->m_children.begin()->second.get();
            return n;
        }

        T* value() const { return m_value.get(); }
        Node* parent() const { return m_parent; }
        const std::string& key() const { return m_key; }
        const std::vector<std::string>& wildcards() const { return m_wildcards; }

    private:
        friend class UrlMap;

        bool prunable() const { return !m_value && m_children.empty(); }

        std::string m_key;                     // as first inserted; "*" for wildcards
        std::vector<std::string> m_wildcards;  // per route segment: parameter name or ""
        ChildMap m_children;
        Node* m_parent;
        std::unique_ptr<T> m_value;
    };

    class base_iterator {
    public:
        explicit base_iterator(Node* n = nullptr) : m_node(n) {}
        Node* node() const { return m_node; }
        bool operator==(const base_iterator& o) const { return m_node == o.m_node; }
        bool operator!=(const base_iterator& o) const { return m_node != o.m_node; }

    protected:
        // To the next node that holds a value.
        void advance() {
            do {
                m_node = m_node->next();
            } while (m_node != nullptr && m_node->value() == nullptr);
        }
        Node* m_node;
    };
    class iterator : public base_iterator {
    public:
        explicit iterator(Node* n = nullptr) : base_iterator(n) {}
        T& operator*() const { return *this->m_node->value(); }
        T* operator->() const { return this->m_node->value(); }
        iterator& operator++() {
            this->advance();
            return *this;
        }
    };
    class const_iterator : public base_iterator {
    public:
        explicit const_iterator(Node* n = nullptr) : base_iterator(n) {}
        const_iterator(const iterator& it) : base_iterator(it.node()) {}
        const T& operator*() const { return *this->m_node->value(); }
        const T* operator->() const { return this->m_node->value(); }
        const_iterator& operator++() {
            this->advance();
            return *this;
        }
    };

    UrlMap() : m_root(new Node(std::string(), nullptr)) {}
    UrlMap(const UrlMap&) = delete;
    UrlMap& operator=(const UrlMap&) = delete;

    // Stores `value` at the route's node unless that node holds one already
    // (then nothing changes and the second member is false). Nodes made on
    // the way stay either way.
    std::pair<iterator, bool> insert(const std::string& path, const value_type& value) {
        const std::vector<std::string> segments = detail::split_url_path(path);
        const std::pair<Node*, bool> r = m_root->insert(segments.data(), segments.size(), value);
        return std::make_pair(iterator(r.first), r.second);
    }

    // The value stored for exactly this route (":name" segments stand for
    // "*"): no wildcard matching and no deeper path served by a shallower
    // route. End when the route holds no value.
    iterator find_exact(const std::string& path) { return iterator(find_exact_impl(path)); }
    const_iterator find_exact(const std::string& path) const {
        return const_iterator(find_exact_impl(path));
    }

    // The route's value, a value-initialised one inserted first when the
    // route holds none.
    value_type& operator[](const std::string& path) {
        return *insert(path, value_type()).first.node()->value();
    }

    // Drops the route's value (":name" segments stand for "*") and prunes
    // the nodes left empty on its way; the root stays.
    void erase(const std::string& path) {
        std::vector<std::string> segments = detail::split_url_path(path);
        for (std::string& s : segments)
            if (s[0] == ':') s = detail::url_wildcard_key();
        m_root->remove(segments.data(), segments.size());
    }

    void clear() { m_root.reset(new Node(std::string(), nullptr)); }

    iterator find(const std::string& path) { return iterator(find_impl(path, nullptr)); }
    iterator find(const std::string& path, HttpUrlParamMap& params) {
        return iterator(find_impl(path, &params));
    }
    const_iterator find(const std::string& path) const {
        return const_iterator(find_impl(path, nullptr));
    }
    const_iterator find(const std::string& path, HttpUrlParamMap& params) const {
        return const_iterator(find_impl(path, &params));
    }

    // Valued nodes, children before their parents, siblings in the child
    // tables' (unsorted) order.
    iterator begin() { return iterator(first_valued()); }
    iterator end() { return iterator(); }
    const_iterator begin() const { return const_iterator(first_valued()); }
    const_iterator end() const { return const_iterator(); }

    Node* root() const { return m_root.get(); }

private:
    Node* first_valued() const {
        Node* n = m_root->first_leaf();
        while (n != nullptr && n->value() == nullptr) n = n->next();
        return n;
    }

    Node* find_exact_impl(const std::string& path) const {
        std::vector<std::string> segments = detail::split_url_path(path);
        for (std::string& s : segments)
            if (s[0] == ':') s = detail::url_wildcard_key();
        Node* n = m_root->find_exact(segments.data(), segments.size());
        return n != nullptr && n->value() != nullptr ? n : nullptr;
    }

    // The serving node; with `params`, its route's named segments are set
    // from the request's segments at the same positions (a later duplicate
    // name wins). Nothing is captured when no node serves the path.
    Node* find_impl(const std::string& path, HttpUrlParamMap* params) const {
        const std::vector<std::string> segments = detail::split_url_path(path);
        Node* n = m_root->find(segments.data(), segments.size());
        if (n != nullptr && params != nullptr) {
            const std::vector<std::string>& names = n->m_wildcards;
            for (std::size_t i = 0; i < names.size() && i < segments.size(); ++i)
                if (!names[i].empty()) (*params)[names[i]] = segments[i];
        }
        return n;
    }

    std::unique_ptr<Node> m_root;
};

}  // namespace vorn
