#include "datalist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sockaddr.h"

namespace {

int datalist_type_init(void* obj, va_list /*args*/) {
    datalist_init(static_cast<datalist*>(obj));
    return 0;
}

void datalist_type_free(void* obj) {
    datalist_free(static_cast<datalist*>(obj));
}

int datalist_type_copy(void* dst, const void* src) {
    return datalist_copy(static_cast<datalist*>(dst), static_cast<const datalist*>(src));
}

// Pieces are handed out in steps of 4 bytes, which is all a node needs on the 32-bit target.
// Where pointers are wider, a piece of an odd multiple of 4 carved with datalist_allocmem would
// leave the next node misaligned, so the blocks that would serve a node are first padded to
// the node's alignment. On the target this never pads anything.
void datalist_align_pool(memblk pool) {
    constexpr std::size_t need = sizeof(datalist_node);
    constexpr std::size_t align = alignof(datalist_node);
    for (memblk_block* block = pool; block != nullptr; block = block->next) {
        // memblk_alloc takes the first block with room, so only those blocks matter.
        if (block->free < need) continue;
        std::size_t used = block->capacity - block->free;
        std::size_t pad = (align - used % align) % align;
        if (pad == 0) return;
        block->free -= pad; // free >= need > pad here
        if (block->free >= need) return;
    }
}

// A cleared node: a recycled one from spare, else a new piece of the pool; null when the pool
// has no memory left.
datalist_node* datalist_take_node(datalist* list) {
    datalist_node* node = list->spare;
    if (node != nullptr) {
        list->spare = node->next;
        node->next = nullptr;
        return node;
    }
    datalist_align_pool(list->pool);
    node = static_cast<datalist_node*>(memblk_alloc(&list->pool, sizeof(datalist_node)));
    if (node == nullptr) return nullptr;
    *node = datalist_node{};
    return node;
}

void datalist_recycle_node(datalist* list, datalist_node* node) {
    *node = datalist_node{};
    node->next = list->spare;
    list->spare = node;
}

// Links a taken node in at index. Indexes below 0 count as 0 and those of count or more append,
// so any index leaves head, tail and count in agreement.
void datalist_link(datalist* list, int index, datalist_node* node) {
    if (list->head == nullptr) {
        list->head = node;
        list->tail = node;
    } else if (index <= 0) {
        node->next = list->head;
        list->head = node;
    } else if (index >= list->count) {
        list->tail->next = node;
        list->tail = node;
    } else {
        datalist_node* prev = list->head;
        for (int i = 1; i < index; ++i)
            prev = prev->next;
        node->next = prev->next;
        prev->next = node;
    }
    ++list->count;
}

// Unlinks node, whose predecessor is prev (null for the head), and recycles it.
void datalist_unlink(datalist* list, datalist_node* prev, datalist_node* node) {
    if (prev == nullptr) {
        list->head = node->next;
    } else {
        prev->next = node->next;
    }
    if (list->tail == node) list->tail = prev;
    --list->count;
    datalist_recycle_node(list, node);
}

void* datalist_insert_object(datalist* list, int index, const typeinfo* type) {
    void* obj = type_create(type);
    if (obj == nullptr) return nullptr;
    datalist_node* node = datalist_take_node(list);
    if (node == nullptr) {
        type_free(type, obj);
        return nullptr;
    }
    node->type = type;
    node->data = obj;
    datalist_link(list, index, node);
    return obj;
}

datalist_node* datalist_node_at(const datalist* list, int index) {
    if (index < 0 || index >= list->count) return nullptr;
    datalist_node* node = list->head;
    for (int i = 0; i < index; ++i)
        node = node->next;
    return node;
}

// Whether the record lies inside one of its own pool's blocks (a record from create_datalist).
bool datalist_record_in_pool(const datalist* list) {
    auto addr = reinterpret_cast<std::uintptr_t>(list);
    for (memblk_block* block = list->pool; block != nullptr; block = block->next) {
        auto start = reinterpret_cast<std::uintptr_t>(block);
        if (addr >= start && addr < start + sizeof(memblk_block) + block->capacity) return true;
    }
    return false;
}

} // namespace

const typeinfo __datalist_typeinfo = {"datalist", sizeof(datalist), datalist_type_init,
                                      datalist_type_free, datalist_type_copy};
const typeinfo __sockaddr_typeinfo = {"sockaddr", sockaddr_store_bytes, nullptr, nullptr, sockcpy};
const typeinfo __int_typeinfo = {"int", sizeof(int), nullptr, nullptr, nullptr};

datalist* create_datalist() {
    memblk pool = nullptr;
    auto* list = static_cast<datalist*>(memblk_alloc(&pool, sizeof(datalist)));
    if (list == nullptr) return nullptr;
    datalist_init(list);
    list->pool = pool;
    return list;
}

void datalist_init(datalist* list) {
    *list = datalist{};
}

datalist* datalist_ref(datalist* list) {
    ++list->refs;
    return list;
}

void datalist_free(datalist* list) {
    if (list->refs > 0) {
        --list->refs;
        return;
    }
    bool record_in_pool = datalist_record_in_pool(list);
    memblk_free(&list->pool);
    // Caller storage outlives the pool: leave it an empty list rather than one whose node
    // pointers lead into released blocks.
    if (!record_in_pool) datalist_init(list);
}

void* datalist_allocmem(datalist* list, std::size_t size) {
    return memblk_alloc(&list->pool, size);
}

int datalist_size(const datalist* list) {
    return list->count;
}

int datalist_insert(datalist* list, int index, void* data) {
    datalist_node* node = datalist_take_node(list);
    if (node == nullptr) return -1;
    node->data = data;
    datalist_link(list, index, node);
    return 0;
}

void* datalist_insert_type(datalist* list, int index, const typeinfo* type) {
    return datalist_insert_object(list, index, type);
}

int datalist_append(datalist* list, void* data) {
    return datalist_insert(list, list->count, data);
}

void* datalist_append_type(datalist* list, const typeinfo* type) {
    return datalist_insert_object(list, list->count, type);
}

int datalist_remove_data(datalist* list, const void* data) {
    datalist_node* prev = nullptr;
    for (datalist_node* node = list->head; node != nullptr; prev = node, node = node->next) {
        if (node->data == data) {
            datalist_unlink(list, prev, node);
            return 0;
        }
    }
    return -1;
}

int datalist_remove(datalist* list, int index) {
    if (index < 0 || index >= list->count) return -1;
    datalist_node* prev = index == 0 ? nullptr : datalist_node_at(list, index - 1);
    datalist_unlink(list, prev, prev == nullptr ? list->head : prev->next);
    return 0;
}

int datalist_getdata(const datalist* list, int index, void** out) {
    const datalist_node* node = datalist_node_at(list, index);
    if (node == nullptr) return -1;
    *out = node->data;
    return 0;
}

datalist_node* datalist_first(const datalist* list) {
    return list->head;
}

datalist_node* datalist_last(const datalist* list) {
    return list->tail;
}

datalist_node* datalist_next(const datalist_node* node) {
    return node->next;
}

void* datalist_itdata(const datalist_node* node) {
    return node->data;
}

int datalist_copy(datalist* dst, const datalist* src) {
    // The walk is bounded by src's count at the start, so copying a list onto itself doubles it
    // instead of chasing its own new tail forever.
    int remaining = src->count;
    for (const datalist_node* node = src->head; node != nullptr && remaining > 0;
         node = node->next, --remaining) {
        if (node->type == nullptr) {
            (void)datalist_append(dst, node->data);
            continue;
        }
        void* obj = datalist_append_type(dst, node->type);
        if (obj == nullptr) return -1;
        if (type_copy(node->type, obj, node->data) < 0) return -1;
    }
    return dst->count;
}

void* type_create(const typeinfo* type, ...) {
    // Zeroed even when init runs, so an init that fills only part of the object leaves no
    // stray bytes.
    void* obj = std::calloc(1, type->size != 0 ? type->size : 1);
    if (obj == nullptr) return nullptr;
    if (type->init != nullptr) {
        va_list args;
        va_start(args, type);
        int rc = type->init(obj, args);
        va_end(args);
        if (rc < 0) {
            std::free(obj);
            return nullptr;
        }
    }
    return obj;
}

void type_free(const typeinfo* type, void* obj) {
    if (obj == nullptr) return;
    if (type->free != nullptr) type->free(obj);
    std::free(obj);
}

int type_copy(const typeinfo* type, void* dst, const void* src) {
    if (type->copy != nullptr) return type->copy(dst, src);
    std::memcpy(dst, src, type->size);
    return static_cast<int>(type->size);
}

void* type_clone(const typeinfo* type, const void* src) {
    // Zeroed storage is a valid empty list, which lets the list type's copy append into it.
    void* obj = std::calloc(1, type->size != 0 ? type->size : 1);
    if (obj == nullptr) return nullptr;
    if (type_copy(type, obj, src) < 0) {
        std::free(obj);
        return nullptr;
    }
    return obj;
}
