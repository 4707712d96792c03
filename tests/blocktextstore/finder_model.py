"""A plain-Python model of the change finder, written step by step from its
description, for differential tests of tervan.blocktextstore.CChangeFinder.

It runs over real CStmtSpan lists and uses the same helper functions
(tervan.namefacts scope names, tervan._quickreach positions), so a native
finder and this model, given the same edits, must leave the same names and
return the same change sets."""
import tervan._quickreach as qr
import tervan.namefacts as nf
import tervan.stmtspan as ss


def is_start(s):
    return ss.IsScopeStartLogical(s)


def is_ws(s):
    return ss.IsWhitespaceLogical(s)


def full_name(s):
    return nf.JoinTwoScopeNames(s.fScopeName, s.fLocalScopeName)


class ModelFinder:
    def __init__(self, logical_list):
        self.L = logical_list
        self._Clear()

    def _Clear(self):
        self.cls = self.fn = self.contents = self.seen = None
        self.end_seen = 0
        self.next_change = -1
        self.last_processed = -1
        self.last_added_indent = -1

    def _Prepare(self):
        self.cls, self.fn, self.contents = set(), set(), set()
        self.seen = {}
        self.end_seen = 0
        self.next_change = -1
        self.last_processed = -1

    def changed(self, s, scope, old_scope=None, old_leaf=None):
        self.contents.add(scope)
        if old_scope is not None:
            self.contents.add(old_scope)
        if not is_start(s):
            return
        target = self.cls if s.fType == ss.kClassDef else self.fn if s.fType == ss.kFunctionDef else None
        if s.fLocalScopeName is not None and target is not None:
            target.add(nf.JoinTwoScopeNames(scope, s.fLocalScopeName))
        if old_scope is not None and old_leaf is not None and target is not None:
            target.add(nf.JoinTwoScopeNames(old_scope, old_leaf))

    # -- scopes seen --------------------------------------------------------

    def enter(self, s, containing, no_index):
        leaf = s.fLocalScopeName if no_index else nf.SplitScopeNameFromSuffixes(s.fLocalScopeName)[0]
        key = nf.JoinTwoScopeNames(containing, leaf)
        n = self.seen[key] + 1 if key in self.seen else 0
        self.seen[key] = n
        return n

    def update_seen(self, end_i):
        if end_i == 0:
            return
        end_i = min(end_i, len(self.L))
        assert self.end_seen < end_i
        for i in range(self.end_seen, end_i):
            s = self.L[i]
            if not is_start(s):
                continue
            containing, old_local = s.fScopeName, s.fLocalScopeName
            if nf.LeafScopeNameHasIndex(old_local):
                leaf, old_index = nf.SplitScopeNameFromSuffixes(old_local)[:2]
            else:
                leaf, old_index = old_local, -1
            index = self.enter(s, containing, False)
            if old_index != index:
                new_local = nf.AppendScopeSuffixes(leaf, index, None)
                self.set_names(s, i, (containing, new_local))
                self.changed(s, containing)
                assert old_index != -1
                old_full = nf.JoinTwoScopeNames(containing, old_local)
                (self.cls if s.fType == ss.kClassDef else self.fn).add(old_full)
                self.propagate(old_full, nf.JoinTwoScopeNames(containing, new_local), i + 1, end_i)
        self.end_seen = end_i

    def index_for(self, s, i):
        assert self.end_seen <= i
        self.update_seen(i)
        assert self.end_seen == i
        local = s.fLocalScopeName
        leaf = nf.SplitScopeNameFromSuffixes(local)[0] if nf.LeafScopeNameHasIndex(local) else local
        return self.seen.get(nf.JoinTwoScopeNames(s.fScopeName, leaf), -1) + 1

    # -- names of spans -----------------------------------------------------

    def containing(self, i):
        assert i < self.next_change
        s = self.L[i]
        indent = s.fIndentLevel
        if i == 0:
            return ""
        ws = is_ws(s)
        if indent == 0 and not ws:
            return ""
        start = None
        while i > 0 and start is None:
            i -= 1
            prior = self.L[i]
            if is_ws(prior):
                continue
            prior_indent, prior_scope = prior.fIndentLevel, prior.fScopeName
            if prior_scope is None:
                return None
            if prior_indent <= indent or ws:
                start = prior
        if start is None:
            return ""
        if indent > prior_indent and is_start(start):
            return full_name(start)
        return prior_scope

    def leaf_with_index(self, s, index):
        if index < 0 or s.fLocalScopeName is None:
            return None
        local = s.fLocalScopeName
        if nf.LeafScopeNameHasIndex(local):
            name, old = nf.SplitScopeNameFromSuffixes(local)[:2]
            return local if old == index else nf.AppendScopeSuffixes(name, index, None)
        return nf.AppendScopeSuffixes(local, index, None)

    def set_names(self, s, i, pair):
        scope, local = pair
        assert scope is not None and self.L[i] is s
        changed = False
        if s.fScopeName is None or s.fScopeName != scope:
            s.SetScopeName(scope)
            changed = True
        if is_start(s) and (s.fLocalScopeName is None or s.fLocalScopeName != local):
            s.SetLocalScopeName(local)
            self.changed(s, scope)
            return True
        return changed

    def update_containing(self, s, i, scope):
        assert scope is not None and self.L[i] is s and self.last_processed < i
        old = s.fScopeName
        if old is None or old != scope:
            s.SetScopeName(scope)
            self.changed(s, scope, old)

    def update_scope_name(self, s, i, scope):
        assert scope is not None and self.L[i] is s
        s.SetScopeName(scope)
        if is_start(s):
            index = self.index_for(s, i)
            old_local = s.fLocalScopeName
            new_local = self.leaf_with_index(s, index)
            if new_local != old_local:
                s.SetLocalScopeName(new_local)
                self.scan_forward(i + 1)
        return scope

    def propagate(self, old, new, start_i, end_i):
        for i in range(start_i, end_i):
            s = self.L[i]
            name = s.fScopeName
            assert name is not None
            if not name.startswith(old):
                if is_ws(s):
                    continue
                break
            name = new + name[len(old):]
            s.SetScopeName(name)
            self.changed(s, name)

    def scan_forward(self, first_i):
        assert self.next_change != -1
        i = first_i
        done = False
        while i < self.next_change and not done:
            s = self.L[i]
            old = s.fScopeName
            if old is None:
                done = True
            else:
                new = self.containing(i)
                assert new is not None
                if new == old:
                    if not is_ws(s):
                        if self.last_added_indent == -1:
                            done = True
                        elif s.fIndentLevel <= self.last_added_indent:
                            self.last_added_indent = -1
                            done = True
                else:
                    self.update_scope_name(s, i, new)
                    self.changed(s, old)
                    self.changed(s, new)
                    done = False
            i += 1

    # -- finding changes ----------------------------------------------------

    def FindChanges(self, added, removed):
        if self.contents is not None:
            raise ValueError("FindChanges cannot be called recursively")
        self._Prepare()
        try:
            if len(added) == len(self.L):
                self.removed(removed)
                self.whole_list()
            else:
                indices = self.removed(removed)
                self.added(added, indices)
                if self.cls or self.fn:
                    self.next_change = len(self.L)
                    self.update_seen(len(self.L))
            return (self.contents, self.cls, self.fn)
        finally:
            self._Clear()

    def whole_list(self):
        self.contents.add("")
        stack = [("", -1)]
        i = 0
        while i < len(self.L):
            s = self.L[i]
            indent = s.fIndentLevel
            if is_ws(s) and indent <= stack[-1][1]:
                i = self.dedented(i)
                continue
            while indent <= stack[-1][1]:
                assert len(stack) > 1
                stack.pop()
            containing = stack[-1][0]
            leaf = None
            if is_start(s):
                leaf = self.leaf_with_index(s, self.enter(s, containing, True))
            self.set_names(s, i, (containing, leaf))
            if is_start(s) and leaf is not None:
                full = nf.JoinTwoScopeNames(containing, leaf)
                (self.cls if s.fType == ss.kClassDef else self.fn).add(full)
                self.contents.add(full)
                stack.append((full, indent))
            i += 1

    def removed(self, removed):
        result, last = [], -1
        for s in removed:
            if s.fScopeName is None:
                continue
            self.changed(s, s.fScopeName)
            idx = qr.IndexForLineno(self.L, s.fFirstLine)
            if idx != last:
                last = idx
                if 0 <= idx < len(self.L):
                    result.append(idx)
        return result

    def added(self, added, indices):
        self.last_processed = -1
        for s in added:
            idx = qr.FindIndexOfLogical(self.L, s)
            assert self.L[idx] is s
            indices.append(idx)
        indices.sort()
        pos, skip = 0, -1
        while pos < len(indices):
            idx = indices[pos]
            s = self.L[idx]
            pos += 1
            if skip != -1:
                if idx < skip:
                    continue
                skip = -1
            nxt = indices[pos] if pos < len(indices) else len(self.L)
            self.next_change = nxt
            if nxt == idx:
                continue
            if is_ws(s) and idx > 0 and s.fIndentLevel < self.L[idx - 1].fIndentLevel:
                skip = self.dedented(idx)
                assert skip > idx
                self.last_processed = skip - 1
                if 0 <= skip < len(self.L):
                    p = pos
                    while p < len(indices) and indices[p] < skip:
                        p += 1
                    if p == len(indices) or indices[p] != skip:
                        indices.insert(p, skip)
                continue
            self.non_dedented(s, idx)
            self.last_processed = idx

    def non_dedented(self, s, i):
        changed = False
        new = self.containing(i)
        assert new is not None
        old = s.fScopeName
        if old is None or old != new:
            s.SetScopeName(new)
            changed = True
        if is_start(s):
            new_leaf = self.leaf_with_index(s, self.index_for(s, i))
            old_leaf = s.fLocalScopeName
            assert old_leaf is not None
            if old_leaf is None or new_leaf is None or old_leaf != new_leaf:
                s.SetLocalScopeName(new_leaf)
                changed = True
            if self.last_added_indent == -1 or self.last_added_indent > s.fIndentLevel:
                self.last_added_indent = s.fIndentLevel
            if changed:
                if old_leaf is not None and not nf.LeafScopeNameHasIndex(old_leaf):
                    old_leaf = None
                self.changed(s, new, old, old_leaf)
        elif changed:
            self.changed(s, new, old, None)
        if changed or self.last_added_indent != -1:
            self.scan_forward(i + 1)

    def dedented(self, first):
        assert is_ws(self.L[first])
        nxt = None
        for j in range(first + 1, len(self.L)):
            if not is_ws(self.L[j]) or j == len(self.L) - 1:
                nxt = j
                break
        end = nxt if nxt is not None else len(self.L)
        saved = self.next_change
        self.next_change = end + 1
        try:
            if nxt is not None:
                ref, default = self.L[nxt].fIndentLevel, self.containing(end)
            else:
                ref, default = 0, ""
            for k in range(first, end):
                s = self.L[k]
                scope = self.containing(k) if s.fIndentLevel > ref else default
                assert isinstance(scope, str)
                self.update_containing(s, k, scope)
        finally:
            self.next_change = saved
        return end
