// The reader's event interface and the node interface a consumer object
// also derives from.
//
// Every pointer an event receives leads into the reader's working buffer or
// its per-tag lists and is valid only during the call. Character data and
// comment text are not zero-terminated (the length counts characters);
// instruction targets and data are.
//
// Results of the content events: 0 the consumer failed (the parse ends with
// 0), 1 go on, any other value stops the parse at once and becomes its
// result. A beginElement result of 2 for an empty element also means that
// no endElement follows for it.
#pragma once

#include <cstdint>
#include <vector>

#include "xml/xml_attributes.h"
#include "xml/xml_namespace.h"

class xmlReader;

// The namespaces that xmlns and xmlns: attributes of one start tag declare,
// in the order of their declarations.
typedef std::vector<xmlNamespace *> xmlNamespaceList;

class xmlConsumer {
 public:
  xmlConsumer() : m_reader(nullptr) {}
  virtual ~xmlConsumer();

  virtual uint32_t beginElement(const xmlName_t &name, const xmlNamespaceList &declarations,
                                xmlAttributes &attributes, void *context) = 0;
  virtual uint32_t comment(const wchar_t *text, uint32_t length, void *context);
  virtual uint32_t elementData(const wchar_t *text, uint32_t length, void *context);
  virtual uint32_t endElement(const xmlName_t &name, void *context);
  // The default checks the encoding that an XML declaration names: only
  // UTF-8 and UTF-16 are accepted.
  virtual uint32_t instruction(const wchar_t *target, const wchar_t *data, uint32_t length,
                               void *context);
  virtual void setReader(xmlReader *reader);

  xmlReader *getReader() const { return m_reader; }

 protected:
  xmlReader *m_reader;  // not owned
};

// The node interface: a destructor and 20 operations with empty defaults,
// of which consumers override only the copy operation (dup). Positions are
// the slots counted from 1.
class xmlNode {
 public:
  virtual ~xmlNode();                                      // 1
  virtual bool nodeOp2(uint32_t a, uint32_t b, uint32_t c);  // 2
  virtual void nodeOp3(uint32_t a);                        // 3
  virtual void nodeOp4(uint32_t a);                        // 4
  virtual bool nodeOp5(uint32_t a);                        // 5
  virtual uint32_t nodeOp6();                              // 6
  virtual xmlNode *dup();                                  // 7: a new copy, or null
  virtual uint32_t nodeOp8();                              // 8
  virtual uint32_t nodeOp9();                              // 9
  virtual uint32_t nodeOp10();                             // 10
  virtual uint32_t nodeOp11();                             // 11
  virtual uint32_t nodeOp12();                             // 12
  virtual void nodeOp13(uint32_t a);                       // 13
  virtual void nodeOp14(uint32_t a);                       // 14
  virtual void nodeOp15(uint32_t a);                       // 15
  virtual void nodeOp16(uint32_t a);                       // 16
  virtual void nodeOp17(uint32_t a);                       // 17
  virtual void nodeOp18(uint32_t a, uint32_t b);           // 18
  virtual bool nodeOp19(uint32_t a, uint32_t b);           // 19
  virtual bool nodeOp20(uint32_t a, uint32_t b);           // 20
  virtual bool nodeOp21(uint32_t a, uint32_t b);           // 21
};
