// The typed list: positions, removal, node recycling, holders, copies and the type records.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "datalist.h"
#include "sockaddr.h"

namespace {

// Checks every invariant a caller may rely on: count matches the chain, tail is its last node,
// head and tail are null together, and recycled nodes carry nothing.
::testing::AssertionResult consistent(const datalist* list) {
    int n = 0;
    const datalist_node* last = nullptr;
    for (const datalist_node* node = list->head; node != nullptr; node = node->next) {
        last = node;
        // The walk gives up once it is two nodes past count, so a chain that loops back on itself
        // still ends. With count 3 it bails out at the fifth node; a fourth node alone is caught
        // by the exact comparison after the loop.
        if (++n > list->count + 1)
            return ::testing::AssertionFailure() << "chain longer than count";
    }
    if (n != list->count)
        return ::testing::AssertionFailure() << "count " << list->count << " but " << n << " nodes";
    // An empty chain leaves last null, so this also demands a null tail for an empty list.
    if (list->tail != last) return ::testing::AssertionFailure() << "tail is not the last node";
    if ((list->head == nullptr) != (list->tail == nullptr))
        return ::testing::AssertionFailure() << "head and tail disagree on emptiness";
    for (const datalist_node* node = list->spare; node != nullptr; node = node->next) {
        if (node->type != nullptr || node->data != nullptr)
            return ::testing::AssertionFailure() << "spare node not cleared";
        // Nodes are compared by address. A node on both chains would be handed out again by a
        // later append while its element is still listed, and the two chains would then run into
        // each other.
        for (const datalist_node* used = list->head; used != nullptr; used = used->next)
            if (used == node) return ::testing::AssertionFailure() << "node in list and spare";
    }
    return ::testing::AssertionSuccess();
}

// Reads the list through its accessors, not its fields, and gives the element pointers from head
// to tail. Tests compare these addresses, so two ints with the same value still count as different
// elements.
std::vector<void*> elements(const datalist* list) {
    std::vector<void*> out;
    for (datalist_node* node = datalist_first(list); node != nullptr; node = datalist_next(node))
        out.push_back(datalist_itdata(node));
    return out;
}

// Pool bytes in use over all blocks: what a list has taken from its pool.
std::size_t pool_used(const datalist* list) {
    std::size_t used = 0;
    // The pool is a chain of blocks, and each one contributes its capacity less what is still
    // free. Tests compare two such sums to tell whether an operation took new memory or reused a
    // node.
    for (const memblk_block* b = list->pool; b != nullptr; b = b->next)
        used += b->capacity - b->free;
    return used;
}

class DatalistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        list = create_datalist();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { datalist_free(list); }
    // The assertion returns from this helper alone, not from the calling test, which goes on with
    // a shorter list after the failure is recorded.
    void fill(std::initializer_list<int*> items) {
        for (int* p : items)
            ASSERT_EQ(datalist_append(list, p), 0);
    }
    datalist* list = nullptr;
    // All four start at 0, since their addresses are what matters. By habit a, b and c fill a
    // list, while x is the newcomer or the marker for an output that must stay untouched.
    int a = 0, b = 0, c = 0, x = 0;
};

} // namespace

TEST_F(DatalistTest, EmptyListAnswersEveryQueryWithNothing) {
    EXPECT_EQ(datalist_first(list), nullptr);
    EXPECT_EQ(datalist_last(list), nullptr);
    EXPECT_EQ(datalist_size(list), 0);
    EXPECT_EQ(datalist_remove_data(list, &a), -1);
    EXPECT_EQ(datalist_remove(list, 0), -1);
    // Preset to a known address, so that the check after the failed lookup proves the output was
    // not written.
    void* out = &x;
    EXPECT_EQ(datalist_getdata(list, 0, &out), -1);
    EXPECT_EQ(out, &x);
    EXPECT_TRUE(consistent(list));
}

TEST_F(DatalistTest, InsertPlacesElementAtIndex) {
    // One case: x goes in at index of the list a, b, c, and order is the whole list expected
    // afterwards.
    struct position {
        int index;
        std::vector<void*> order;
    };
    // Index 3 equals the size and is a plain append; 9 lies past the end and lands in the same
    // place. An insert therefore clamps its index, where remove and getdata refuse one out of
    // range.
    const std::vector<position> cases = {
        {0, {&x, &a, &b, &c}},
        {1, {&a, &x, &b, &c}},
        {2, {&a, &b, &x, &c}},
        {3, {&a, &b, &c, &x}},
        {9, {&a, &b, &c, &x}},
        // Below 0 counts as the head.
        {-1, {&x, &a, &b, &c}},
        {-100, {&x, &a, &b, &c}},
    };
    for (const auto& p : cases) {
        SCOPED_TRACE(p.index);
        // Each case builds its own list in local storage, so it needs datalist_init before use and
        // datalist_free at the end of the round. The fixture's list plays no part.
        datalist l;
        datalist_init(&l);
        for (int* e : {&a, &b, &c})
            ASSERT_EQ(datalist_append(&l, e), 0);
        ASSERT_EQ(datalist_insert(&l, p.index, &x), 0);
        EXPECT_EQ(elements(&l), p.order);
        EXPECT_TRUE(consistent(&l));
        // The tail is still right for the next append.
        ASSERT_EQ(datalist_append(&l, &a), 0);
        EXPECT_EQ(datalist_itdata(datalist_last(&l)), &a);
        EXPECT_TRUE(consistent(&l));
        datalist_free(&l);
    }
}

TEST_F(DatalistTest, InsertIntoEmptyListMakesHeadAndTail) {
    // With no nodes there is one possible position, so an index of 0, past the end or below 0 must
    // give the same single node as head and tail.
    for (int index : {0, 5, -3}) {
        SCOPED_TRACE(index);
        datalist l;
        datalist_init(&l);
        ASSERT_EQ(datalist_insert(&l, index, &x), 0);
        EXPECT_EQ(datalist_first(&l), datalist_last(&l));
        EXPECT_EQ(datalist_itdata(datalist_first(&l)), &x);
        EXPECT_TRUE(consistent(&l));
        datalist_free(&l);
    }
}

TEST_F(DatalistTest, RemovingOnlyElementEmptiesListForNextAppend) {
    // Removal by pointer and by index are each tried on the last remaining node. Both rounds share
    // the fixture's list, so the second starts from what the first left behind.
    for (bool by_index : {false, true}) {
        SCOPED_TRACE(by_index);
        ASSERT_EQ(datalist_append(list, &a), 0);
        ASSERT_EQ(by_index ? datalist_remove(list, 0) : datalist_remove_data(list, &a), 0);
        EXPECT_EQ(list->head, nullptr);
        EXPECT_EQ(list->tail, nullptr);
        EXPECT_EQ(datalist_size(list), 0);
        // An append after the list ran empty must set the head again. A tail still pointing at the
        // removed node would hang the new one behind it, out of reach from the head.
        ASSERT_EQ(datalist_append(list, &b), 0);
        EXPECT_EQ(datalist_first(list), datalist_last(list));
        EXPECT_EQ(elements(list), (std::vector<void*>{&b}));
        ASSERT_EQ(datalist_remove(list, 0), 0);
        EXPECT_TRUE(consistent(list));
    }
}

TEST_F(DatalistTest, RemovingHeadMakesNextNodeHead) {
    fill({&a, &b, &c});
    ASSERT_EQ(datalist_remove(list, 0), 0);
    EXPECT_EQ(elements(list), (std::vector<void*>{&b, &c}));
    // The second removal goes by pointer, so both ways of removing are tried on a head that has a
    // successor.
    ASSERT_EQ(datalist_remove_data(list, &b), 0);
    EXPECT_EQ(elements(list), (std::vector<void*>{&c}));
    EXPECT_TRUE(consistent(list));
}

TEST_F(DatalistTest, RemovingTailMovesTailToPredecessor) {
    for (bool by_index : {false, true}) {
        SCOPED_TRACE(by_index);
        datalist l;
        datalist_init(&l);
        for (int* e : {&a, &b, &c})
            ASSERT_EQ(datalist_append(&l, e), 0);
        // The node of b, kept by address: once c is gone, the tail must be this very node, and the
        // next append must be linked behind it.
        datalist_node* before_tail = datalist_next(datalist_first(&l));
        ASSERT_EQ(by_index ? datalist_remove(&l, 2) : datalist_remove_data(&l, &c), 0);
        EXPECT_EQ(datalist_last(&l), before_tail);
        ASSERT_EQ(datalist_append(&l, &x), 0);
        EXPECT_EQ(datalist_next(before_tail), datalist_last(&l));
        EXPECT_EQ(elements(&l), (std::vector<void*>{&a, &b, &x}));
        EXPECT_TRUE(consistent(&l));
        datalist_free(&l);
    }
}

TEST_F(DatalistTest, RemoveAndGetdataRejectIndexesOutOfRange) {
    fill({&a, &b, &c});
    void* out = &x;
    EXPECT_EQ(datalist_getdata(list, 3, &out), -1);
    EXPECT_EQ(datalist_getdata(list, -1, &out), -1);
    EXPECT_EQ(out, &x);
    EXPECT_EQ(datalist_remove(list, 3), -1);
    EXPECT_EQ(datalist_remove(list, -1), -1);
    EXPECT_EQ(datalist_size(list), 3);
    ASSERT_EQ(datalist_getdata(list, 2, &out), 0);
    EXPECT_EQ(out, &c);
    // Taking out index 1 of a, b, c moves c from index 2 to index 1, which the next lookup
    // confirms.
    ASSERT_EQ(datalist_remove(list, 1), 0);
    ASSERT_EQ(datalist_getdata(list, 1, &out), 0);
    EXPECT_EQ(out, &c);
    EXPECT_TRUE(consistent(list));
}

TEST_F(DatalistTest, RemoveDataTakesOnlyFirstOfEqualPointers) {
    fill({&a, &b, &a});
    ASSERT_EQ(datalist_remove_data(list, &a), 0);
    // The search runs from the head, so of a, b, a the first a goes and the order b, a remains.
    EXPECT_EQ(elements(list), (std::vector<void*>{&b, &a}));
    EXPECT_EQ(datalist_remove_data(list, &c), -1);
    EXPECT_EQ(datalist_size(list), 2);
    EXPECT_EQ(a, 0); // the element itself is left alone
    EXPECT_TRUE(consistent(list));
}

TEST_F(DatalistTest, RemovedNodeIsReusedWithoutNewPoolMemory) {
    fill({&a, &b, &c});
    // Remembers the node that holds b. After b is removed and x appended, the new tail must be
    // this same address, with no change in the pool's bytes in use.
    datalist_node* middle = datalist_next(datalist_first(list));
    std::size_t used = pool_used(list);
    ASSERT_EQ(datalist_remove_data(list, &b), 0);
    ASSERT_EQ(datalist_append(list, &x), 0);
    EXPECT_EQ(datalist_last(list), middle);
    EXPECT_EQ(pool_used(list), used);

    // Filled and emptied over and over, the list takes nothing more.
    memblk_block* blocks = list->pool;
    // The list holds a, c and x here, so each round grows it from 3 to 53 elements and shrinks it
    // back to 3.
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(datalist_append(list, &x), 0);
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(datalist_remove(list, datalist_size(list) - 1), 0);
        // The first round may still take pool memory for nodes the list never had before. The
        // baseline is therefore read after it, and the 99 later rounds must live on recycled
        // nodes.
        if (round == 0) used = pool_used(list);
    }
    EXPECT_EQ(pool_used(list), used);
    EXPECT_EQ(list->pool, blocks);
    EXPECT_TRUE(consistent(list));
}

TEST_F(DatalistTest, NodesStayAlignedAfterOddSizedPiece) {
    // One byte takes 4, which leaves the pool off pointer alignment where pointers are 8 bytes.
    auto* piece = static_cast<unsigned char*>(datalist_allocmem(list, 1));
    ASSERT_NE(piece, nullptr);
    // The piece was asked for as one byte, yet all four bytes it takes up must read as zero.
    EXPECT_EQ(piece[0] | piece[1] | piece[2] | piece[3], 0);
    ASSERT_EQ(datalist_append(list, &a), 0);
    auto addr = reinterpret_cast<std::uintptr_t>(datalist_last(list));
    EXPECT_EQ(addr % alignof(datalist_node), 0u);
    // The node must start behind the four bytes of the piece; a lower address would mean overlap
    // or memory from elsewhere.
    EXPECT_GE(addr, reinterpret_cast<std::uintptr_t>(piece + 4));
}

TEST(DatalistHolders, ReleasedOnlyAtLastFree) {
    datalist l;
    datalist_init(&l);
    int a = 1;
    ASSERT_EQ(datalist_append(&l, &a), 0);
    // One extra holder, so two frees are needed. The count reads 0 after the first of them, while
    // one holder is left: refs counts the holders beyond the first, and the free that finds it at
    // 0 releases the pool.
    EXPECT_EQ(datalist_ref(&l), &l);
    datalist_free(&l);
    // Still held once: pool and elements are intact and usable.
    EXPECT_EQ(l.refs, 0);
    ASSERT_NE(l.pool, nullptr);
    EXPECT_EQ(elements(&l), (std::vector<void*>{&a}));
    ASSERT_EQ(datalist_append(&l, &a), 0);
    datalist_free(&l);
    EXPECT_EQ(l.pool, nullptr);
    EXPECT_EQ(a, 1);
    // Caller storage is left an empty list after its pool went.
    EXPECT_EQ(datalist_size(&l), 0);
    EXPECT_TRUE(consistent(&l));
}

TEST(DatalistHolders, ListFromCreateLivesInItsOwnPool) {
    datalist* list = create_datalist();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->pool, nullptr);
    // The first usable byte of a block lies right behind its header. The list itself sits there,
    // so the last free takes the list away with its pool and the pointer must not be read
    // afterwards, unlike a list in caller storage.
    auto* area = reinterpret_cast<unsigned char*>(list->pool) + sizeof(memblk_block);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(list), area);
    EXPECT_EQ(datalist_size(list), 0);
    EXPECT_TRUE(consistent(list));
    datalist_ref(list);
    datalist_free(list);
    int a = 0;
    ASSERT_EQ(datalist_append(list, &a), 0); // still alive after the first of two frees
    datalist_free(list);                     // leak checkers see whether this released it
}

TEST_F(DatalistTest, CopyOfPlainElementsSharesPointersInOrder) {
    fill({&a, &b, &a, &c});
    datalist dst;
    datalist_init(&dst);
    ASSERT_EQ(datalist_append(&dst, &x), 0);
    // The result is the size of the destination after the copy, not the number of elements copied:
    // 1 already there plus 4 gives 5.
    EXPECT_EQ(datalist_copy(&dst, list), 5);
    EXPECT_EQ(elements(&dst), (std::vector<void*>{&x, &a, &b, &a, &c}));
    EXPECT_EQ(elements(list), (std::vector<void*>{&a, &b, &a, &c}));
    EXPECT_TRUE(consistent(&dst));
    datalist_free(&dst);
}

TEST_F(DatalistTest, CopyOfTypedElementsMakesNewObjects) {
    // The list makes the object itself from the type record and returns it, zeroed. The plain &a
    // added below has a null type, so one list holds both kinds.
    auto* n = static_cast<int*>(datalist_append_type(list, &__int_typeinfo));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n, 0);
    *n = 42;
    fill({&a});
    datalist dst;
    datalist_init(&dst);
    ASSERT_EQ(datalist_copy(&dst, list), 2);
    datalist_node* first = datalist_first(&dst);
    auto* copy = static_cast<int*>(datalist_itdata(first));
    EXPECT_NE(copy, n);
    EXPECT_EQ(*copy, 42);
    // The copied node keeps its type record, so a copy of the copy would again make a new object.
    // A null type marks an element whose pointer is shared.
    EXPECT_EQ(first->type, &__int_typeinfo);
    EXPECT_EQ(datalist_itdata(datalist_next(first)), &a);
    EXPECT_EQ(datalist_next(first)->type, nullptr);
    // Typed elements belong to the caller once made; freeing the lists leaves them.
    type_free(&__int_typeinfo, copy);
    // The fixture's list still holds this pointer when TearDown frees it, which works because
    // freeing a list does not touch its elements.
    type_free(&__int_typeinfo, n);
    datalist_free(&dst);
}

namespace {

// Shared by several tests, so each sets it before its first copy; the start value decides which
// copy fails.
int copies_made = 0;
// Copies the int even when it reports failure, from the moment the counter reaches 2. Started at
// 0, the first call makes it 1 and succeeds, and the second makes it 2 and returns -1.
int failing_copy(void* dst, const void* src) {
    std::memcpy(dst, src, sizeof(int));
    return ++copies_made >= 2 ? -1 : 0;
}
const typeinfo second_copy_fails = {"flaky", sizeof(int), nullptr, nullptr, failing_copy};

} // namespace

TEST_F(DatalistTest, CopyStopsAtFailedTypedCopyKeepingWhatWasAppended) {
    copies_made = 0;
    std::vector<void*> made;
    for (int i = 0; i < 3; ++i) {
        made.push_back(datalist_append_type(list, &second_copy_fails));
        ASSERT_NE(made.back(), nullptr);
    }
    datalist dst;
    datalist_init(&dst);
    EXPECT_EQ(datalist_copy(&dst, list), -1);
    // The first copy and the half-made second stay in dst; the third was never reached.
    EXPECT_EQ(datalist_size(&dst), 2);
    EXPECT_TRUE(consistent(&dst));
    // The elements must be released before the list is freed, because reaching them means walking
    // nodes that live in its pool.
    for (void* e : elements(&dst))
        type_free(&second_copy_fails, e);
    for (void* e : made)
        type_free(&second_copy_fails, e);
    datalist_free(&dst);
}

TEST_F(DatalistTest, InsertTypeHonoursPositions) {
    fill({&a, &b});
    void* mid = datalist_insert_type(list, 1, &__int_typeinfo);
    // The positions apply to the list as it stands at each call: a, mid, b first, then head in
    // front of everything, then 99 clamped to the end.
    void* head = datalist_insert_type(list, 0, &__int_typeinfo);
    void* end = datalist_insert_type(list, 99, &__int_typeinfo);
    ASSERT_TRUE(mid && head && end);
    EXPECT_EQ(elements(list), (std::vector<void*>{head, &a, mid, &b, end}));
    std::vector<const typeinfo*> types;
    for (datalist_node* n = datalist_first(list); n != nullptr; n = datalist_next(n))
        types.push_back(n->type);
    EXPECT_EQ(types, (std::vector<const typeinfo*>{&__int_typeinfo, nullptr, &__int_typeinfo,
                                                   nullptr, &__int_typeinfo}));
    EXPECT_TRUE(consistent(list));
    // Removing a typed element recycles its node but leaves the object to the caller.
    ASSERT_EQ(datalist_remove_data(list, mid), 0);
    EXPECT_TRUE(consistent(list));
    for (void* e : {mid, head, end})
        type_free(&__int_typeinfo, e);
}

namespace {

struct pair_object {
    int number;
    const char* text;
    int released;
};
int pair_frees = 0;
// Reads an int and then a string pointer, so callers of type_create must pass exactly these in
// this order. A negative number makes it report failure. It leaves released alone, which lets a
// test see that the memory came zeroed.
int pair_init(void* obj, va_list args) {
    auto* p = static_cast<pair_object*>(obj);
    p->number = va_arg(args, int);
    p->text = va_arg(args, const char*);
    return p->number < 0 ? -1 : 0;
}
void pair_free(void*) {
    ++pair_frees;
}
const typeinfo pair_type = {"pair", sizeof(pair_object), pair_init, pair_free, nullptr};

} // namespace

TEST(TypeOps, CreateHandsExtraArgumentsToInit) {
    static const char label[] = "sim";
    auto* p = static_cast<pair_object*>(type_create(&pair_type, 17, label));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->number, 17);
    // Compares addresses, not characters: the object must hold the very pointer that was passed
    // in.
    EXPECT_EQ(p->text, label);
    EXPECT_EQ(p->released, 0);
    pair_frees = 0;
    type_free(&pair_type, p);
    EXPECT_EQ(pair_frees, 1);
}

TEST(TypeOps, FailedInitGivesNullWithoutRunningFree) {
    pair_frees = 0;
    EXPECT_EQ(type_create(&pair_type, -1, "x"), nullptr);
    // An object whose init failed was never complete, so the type's free operation must not see
    // it.
    EXPECT_EQ(pair_frees, 0);
}

TEST(TypeOps, CopyAndCloneWithoutCopyOperationCopySizeBytes) {
    pair_object src{5, "abc", 9};
    pair_object dst{};
    EXPECT_EQ(type_copy(&pair_type, &dst, &src), static_cast<int>(sizeof(pair_object)));
    // Comparing whole objects covers padding too, which matches because the copy takes all bytes
    // at once. With 8-byte pointers that is 24 bytes, 16 of them in fields; a copy field by field
    // could differ in the rest.
    EXPECT_EQ(std::memcmp(&dst, &src, sizeof src), 0);
    auto* clone = static_cast<pair_object*>(type_clone(&pair_type, &src));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(std::memcmp(clone, &src, sizeof src), 0);
    std::free(clone); // no free operation wanted here, only the memory
}

TEST(TypeOps, CloneWithFailingCopyGivesNull) {
    copies_made = 1; // the next copy fails
    int src = 3;
    EXPECT_EQ(type_clone(&second_copy_fails, &src), nullptr);
    // The next copy raises this to -4, well below 2, so it succeeds.
    copies_made = -5;
    auto* clone = static_cast<int*>(type_clone(&second_copy_fails, &src));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(*clone, 3);
    type_free(&second_copy_fails, clone);
}

TEST(TypeRecords, IntRecord) {
    EXPECT_STREQ(__int_typeinfo.name, "int");
    EXPECT_EQ(__int_typeinfo.size, sizeof(int));
    auto* n = static_cast<int*>(type_create(&__int_typeinfo));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n, 0);
    *n = -7;
    auto* m = static_cast<int*>(type_clone(&__int_typeinfo, n));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*m, -7);
    type_free(&__int_typeinfo, n);
    type_free(&__int_typeinfo, m);
}

TEST(TypeRecords, DatalistRecordMakesCopiesAndReleasesNestedLists) {
    EXPECT_STREQ(__datalist_typeinfo.name, "datalist");
    EXPECT_EQ(__datalist_typeinfo.size, sizeof(datalist));
    auto* inner = static_cast<datalist*>(type_create(&__datalist_typeinfo));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(datalist_size(inner), 0);
    // A list made through its record takes no pool until its first append, unlike one from
    // create_datalist, which lives in its own pool.
    EXPECT_EQ(inner->pool, nullptr);
    int a = 0, b = 0;
    ASSERT_EQ(datalist_append(inner, &a), 0);
    ASSERT_EQ(datalist_append(inner, &b), 0);

    auto* clone = static_cast<datalist*>(type_clone(&__datalist_typeinfo, inner));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(elements(clone), (std::vector<void*>{&a, &b}));
    // Each list releases its own pool, so a shared one would be released twice.
    EXPECT_NE(clone->pool, inner->pool);

    // A list holding a list: the copy gets a new inner list with the same elements.
    datalist outer;
    datalist_init(&outer);
    auto* held = static_cast<datalist*>(datalist_append_type(&outer, &__datalist_typeinfo));
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(datalist_append(held, &b), 0);
    datalist outer_copy;
    datalist_init(&outer_copy);
    ASSERT_EQ(datalist_copy(&outer_copy, &outer), 1);
    auto* held_copy = static_cast<datalist*>(datalist_itdata(datalist_first(&outer_copy)));
    EXPECT_NE(held_copy, held);
    EXPECT_EQ(elements(held_copy), (std::vector<void*>{&b}));

    // The record's free releases each list's pool (leak checkers confirm it).
    for (datalist* l : {inner, clone, held, held_copy})
        type_free(&__datalist_typeinfo, l);
    // The inner lists are already released here, and the nodes of outer still point at them. This
    // is fine because freeing a list does not follow its element pointers.
    datalist_free(&outer);
    datalist_free(&outer_copy);
}

TEST(TypeRecords, SockaddrRecordCopiesTheAddressLength) {
    EXPECT_STREQ(__sockaddr_typeinfo.name, "sockaddr");
    EXPECT_EQ(__sockaddr_typeinfo.size, 128u);
    unsigned char src[sockaddr_store_bytes];
    // Fills the store with a non-zero pattern before the address goes over its start. A copy of
    // all 128 bytes would carry the pattern along and show up behind the address.
    std::memset(src, 0xEE, sizeof src);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(56011);
    in.sin_addr.s_addr = htonl(0xC0000207);
    std::memcpy(src, &in, sizeof in);

    auto* clone = static_cast<unsigned char*>(type_clone(&__sockaddr_typeinfo, src));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(std::memcmp(clone, src, sizeof in), 0);
    // Only the address's own length is copied; the rest of the store stays zero.
    for (std::size_t i = sizeof in; i < sizeof src; ++i)
        ASSERT_EQ(clone[i], 0) << i;
    unsigned char dst[sockaddr_store_bytes] = {};
    // The result is the address's own length, 16 for an IPv4 sockaddr_in, where a record without a
    // copy operation reports its full size.
    EXPECT_EQ(type_copy(&__sockaddr_typeinfo, dst, src), 16);
    EXPECT_EQ(std::memcmp(dst, src, sizeof in), 0);
    type_free(&__sockaddr_typeinfo, clone);
}
