// datalist: a singly linked list of element pointers whose nodes come from a pool of its own
// and are recycled through `spare`. Elements are plain pointers owned by the caller, or typed
// objects created by the list from a typeinfo.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "utils.h"

// How the list makes, frees and copies a typed element of a fixed size.
struct typeinfo {
    const char* name;
    std::size_t size;
    int (*init)(void* obj, va_list args);    // below 0: failure; null: zero-fill
    void (*free)(void* obj);                 // run before the memory goes; null: nothing
    int (*copy)(void* dst, const void* src); // below 0: failure; null: copy size bytes
};

// One link of a list, a piece of the list's pool; walked with datalist_first and datalist_next.
struct datalist_node {
    const typeinfo* type; // null for a plain element
    void* data;
    datalist_node* next;
};

// A list record, in caller storage (datalist_init) or in its own pool (create_datalist).
struct datalist {
    memblk pool;
    int count;
    int refs; // extra holders; 0 means one
    datalist_node* head;
    datalist_node* tail;
    datalist_node* spare;
};

// Typed elements that are lists themselves: made empty, freed with datalist_free, copied
// element by element with datalist_copy.
extern const typeinfo __datalist_typeinfo;
// Socket addresses of sockaddr_store_bytes bytes, made zeroed and copied with sockcpy.
extern const typeinfo __sockaddr_typeinfo;
// One int, made 0 and copied bytewise.
extern const typeinfo __int_typeinfo;

// New empty list whose record lives in its own pool; null when memory runs out.
[[nodiscard]] datalist* create_datalist();
// Empty list with an empty pool, over caller storage.
void datalist_init(datalist* list);
// One more holder; returns list.
datalist* datalist_ref(datalist* list);
// One holder less; the last one releases the pool (and a record made by create_datalist).
// Elements are never released.
void datalist_free(datalist* list);
// Piece of the list's pool, living until the list is freed.
[[nodiscard]] void* datalist_allocmem(datalist* list, std::size_t size);
// Elements in the list.
int datalist_size(const datalist* list);
// Plain element at index (0: head; count or more: tail): 0, or -1 when no node can be had.
int datalist_insert(datalist* list, int index, void* data);
// Typed element at index (as datalist_insert): the new object, made by type_create and owned
// by the caller from then on, or null when the object or its node cannot be had.
void* datalist_insert_type(datalist* list, int index, const typeinfo* type);
// Plain element at the tail: 0, or -1 when no node can be had.
int datalist_append(datalist* list, void* data);
// Typed element at the tail, as datalist_insert_type: the new object, or null.
void* datalist_append_type(datalist* list, const typeinfo* type);
// Removes the first element equal to data: 0, or -1 when absent. The element is untouched.
int datalist_remove_data(datalist* list, const void* data);
// Removes the element at index: 0, or -1 when out of range. The element is untouched.
int datalist_remove(datalist* list, int index);
// *out = element at index: 0, or -1 (and *out untouched) when out of range.
int datalist_getdata(const datalist* list, int index, void** out);
// The head node, or null for an empty list; it stays valid until its element is removed.
datalist_node* datalist_first(const datalist* list);
// The tail node, or null for an empty list.
datalist_node* datalist_last(const datalist* list);
// The node after node, or null at the tail.
datalist_node* datalist_next(const datalist_node* node);
// The element that node holds.
void* datalist_itdata(const datalist_node* node);
// Appends copies of src's elements (typed ones copied, plain ones shared) to dst: dst's count,
// or -1 when a typed copy fails.
int datalist_copy(datalist* dst, const datalist* src);

// Object of type->size bytes, initialised by type->init with the extra arguments; null on failure.
[[nodiscard]] void* type_create(const typeinfo* type, ...);
// Runs type->free on obj, then releases its memory; a null obj is left alone.
void type_free(const typeinfo* type, void* obj);
// Copies src into dst with type->copy (its result), or bytewise when there is none (type->size).
int type_copy(const typeinfo* type, void* dst, const void* src);
// New zeroed object of the type with src copied in by type_copy, owned by the caller (release it
// with type_free); null when memory runs out or the copy fails.
[[nodiscard]] void* type_clone(const typeinfo* type, const void* src);
