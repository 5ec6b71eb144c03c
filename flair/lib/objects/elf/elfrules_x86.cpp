// i386 and x86-64 relocations (R_386_*, R_X86_64_*).
//
// Most patch a plain 1-, 2-, 4- or 8-byte field. A static link rewrites more than the field in
// these cases:
// - GOT loads the linker may relax (R_386_GOT32X, R_X86_64_GOTPCRELX, R_X86_64_REX_GOTPCRELX,
//   and GOTPCREL): "mov foo@GOT, %reg" becomes "lea" or "mov $foo", "call/jmp *foo@GOT" a direct
//   call or jump, "test/binop foo@GOT" an immediate form. The opcode and ModRM bytes before the
//   field change, and with a REX prefix the prefix too (its R bit moves to B).
// - Initial exec TLS (R_X86_64_GOTTPOFF, R_386_TLS_IE, R_386_TLS_GOTIE, R_386_TLS_IE_32): the
//   GOT load becomes "mov $imm" or "lea", again opcode, ModRM and REX.
// - General and local dynamic TLS (R_X86_64_TLSGD, R_X86_64_TLSLD, R_386_TLS_GD, R_386_TLS_LDM):
//   the whole "lea + call __tls_get_addr" sequence becomes other instructions of the same size.
// - TLS descriptors (R_X86_64_GOTPC32_TLSDESC, R_386_TLS_GOTDESC, the *_TLSDESC_CALL markers):
//   the lea becomes a mov or lea of the offset, the indirect call a two-byte nop.
#include "objects/elf/elfrules.h"

namespace flair {

namespace {

// The byte at section offset position, or -1 where there is none.
int ByteAt(const RelocationSite& site, int64_t position)
{
    if (position < 0 || static_cast<uint64_t>(position) >= site.size)
        return -1;
    return site.section[position];
}

// Length of the call that follows a TLS lea at `at`: "call rel32" (E8, 5 bytes) or an indirect
// call through the GOT ("call *disp32(%reg)", FF 15 / FF 93..., 6 bytes); 5 where neither is there.
int32_t TlsCallLength(const RelocationSite& site, int64_t at)
{
    int first = ByteAt(site, at);
    if (first == 0xE8)
        return 5;
    if (first == 0xFF)
        return 6;
    return 5;
}

}  // namespace

bool X86RelocationBytes(const RelocationSite& site, RelocationBytes& out)
{
    const int64_t at = static_cast<int64_t>(site.offset);
    switch (site.type) {
    case 0:    // R_386_NONE
        out = Field(0);
        out.length = 0;
        return true;
    case 1:    // R_386_32
    case 2:    // R_386_PC32
    case 3:    // R_386_GOT32
    case 4:    // R_386_PLT32
    case 9:    // R_386_GOTOFF
    case 10:   // R_386_GOTPC
    case 17:   // R_386_TLS_LE
    case 32:   // R_386_TLS_LDO_32
    case 34:   // R_386_TLS_LE_32
    case 35:   // R_386_TLS_DTPMOD32
    case 36:   // R_386_TLS_DTPOFF32
    case 38:   // R_386_SIZE32
        out = Field(4);
        return true;
    case 20:   // R_386_16
    case 21:   // R_386_PC16
        out = Field(2);
        return true;
    case 22:   // R_386_8
    case 23:   // R_386_PC8
        out = Field(1);
        return true;
    case 15:   // R_386_TLS_IE: "movl foo@indntpoff, %reg" (A1 or 8B ModRM) -> "movl $imm, %reg"
    case 16:   // R_386_TLS_GOTIE
    case 33:   // R_386_TLS_IE_32
    case 39:   // R_386_TLS_GOTDESC: "leal foo@tlsdesc(%ebx), %eax" -> "leal foo@ntpoff, %eax" / "movl"
    case 43:   // R_386_GOT32X
        out = Span(4, -2, 4);
        return true;
    case 18: {   // R_386_TLS_GD: "leal foo@tlsgd(,%ebx,1), %eax" (8D 04 1D) or "leal foo@tlsgd(%reg), %eax" (8D 8x), then the call
        const int32_t start = ByteAt(site, at - 3) == 0x8D && ByteAt(site, at - 2) == 0x04 ? -3 : -2;
        out = Span(4, start, 4 + TlsCallLength(site, at + 4));
        return true;
    }
    case 19:   // R_386_TLS_LDM: "leal foo@tlsldm(%ebx), %eax" then the call
        out = Span(4, -2, 4 + TlsCallLength(site, at + 4));
        return true;
    case 40:   // R_386_TLS_DESC_CALL: "call *(%eax)" (FF 10) -> a two-byte nop
        out = Span(2, 0, 2);
        return true;
    default:
        return false;
    }
}

bool X86_64RelocationBytes(const RelocationSite& site, RelocationBytes& out)
{
    const int64_t at = static_cast<int64_t>(site.offset);
    switch (site.type) {
    case 0:    // R_X86_64_NONE
        out = Field(0);
        out.length = 0;
        return true;
    case 1:    // R_X86_64_64
    case 17:   // R_X86_64_DTPOFF64
    case 24:   // R_X86_64_PC64
    case 25:   // R_X86_64_GOTOFF64
    case 27:   // R_X86_64_GOT64
    case 28:   // R_X86_64_GOTPCREL64
    case 29:   // R_X86_64_GOTPC64
    case 30:   // R_X86_64_GOTPLT64
    case 31:   // R_X86_64_PLTOFF64
    case 33:   // R_X86_64_SIZE64
        out = Field(8);
        return true;
    case 2:    // R_X86_64_PC32
    case 3:    // R_X86_64_GOT32
    case 4:    // R_X86_64_PLT32
    case 10:   // R_X86_64_32
    case 11:   // R_X86_64_32S
    case 21:   // R_X86_64_DTPOFF32
    case 23:   // R_X86_64_TPOFF32
    case 26:   // R_X86_64_GOTPC32
    case 32:   // R_X86_64_SIZE32
        out = Field(4);
        return true;
    case 12:   // R_X86_64_16
    case 13:   // R_X86_64_PC16
        out = Field(2);
        return true;
    case 14:   // R_X86_64_8
    case 15:   // R_X86_64_PC8
        out = Field(1);
        return true;
    case 9:    // R_X86_64_GOTPCREL: opcode and ModRM, as for GOTPCRELX
    case 41:   // R_X86_64_GOTPCRELX: "mov" -> "lea"; "call/jmp *" -> "addr32 call" / "jmp ...; nop"
        out = Span(4, -2, 4);
        return true;
    case 22:   // R_X86_64_GOTTPOFF: "mov foo@gottpoff(%rip), %reg" -> "mov $imm, %reg" (REX, opcode, ModRM)
    case 34:   // R_X86_64_GOTPC32_TLSDESC: "lea foo@tlsdesc(%rip), %rax" -> "mov $imm, %rax"
    case 42:   // R_X86_64_REX_GOTPCRELX
        out = Span(4, -3, 4);
        return true;
    case 43:   // R_X86_64_CODE_4_GOTPCRELX: as REX_GOTPCRELX, behind a 2-byte REX2 prefix
    case 44:   // R_X86_64_CODE_4_GOTTPOFF
    case 45:   // R_X86_64_CODE_4_GOTPC32_TLSDESC
        out = Span(4, -4, 4);
        return true;
    case 19:   // R_X86_64_TLSGD: "data16 lea foo@tlsgd(%rip), %rdi" (66 48 8D 3D), then "data16 data16 rex.W call" (66 66 48 E8) or "data16 rex.W call *" (66 48 FF 15)
        // Both forms are 16 bytes from the lea's first prefix.
        out = Span(4, -4, 12);
        return true;
    case 20:   // R_X86_64_TLSLD: "lea foo@tlsld(%rip), %rdi" (48 8D 3D), then "call" (E8, 5) or "call *" (FF 15, 6)
        out = Span(4, -3, 4 + TlsCallLength(site, at + 4));
        return true;
    case 35:   // R_X86_64_TLSDESC_CALL: "call *foo@tlscall(%rax)" (FF 10) -> a two-byte nop
        out = Span(2, 0, 2);
        return true;
    default:
        return false;
    }
}

}  // namespace flair
