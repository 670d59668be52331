// SPDX-License-Identifier: MIT
// HeaderTest.cs - the C# declarations against the C header and the
// library: every plain export declared once, each prototype matching the
// header's as the preprocessed header reads (widths, signedness, what
// pointers point to, the enums, the thread-procedure type), and the
// constants and enum values the header's.
//
// SERVERLIB_HEADER names serverlib.h, SERVERLIB_LIBRARY the built library;
// CC (default cc) preprocesses the header.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;
using Serverlib;

namespace Serverlib.Tests
{
    /// <summary>The header's types as comparable text: "u32", "i64", "void",
    /// "ptr(byte)" for any 1-byte pointee, "ptr(void)", "enum SocketProtocol",
    /// "func(void; ptr(void))".</summary>
    sealed class CHeader
    {
        public readonly Dictionary<string, string> Prototypes = new Dictionary<string, string>();
        public readonly Dictionary<string, long> Constants = new Dictionary<string, long>();
        public readonly Dictionary<string, Dictionary<string, long>> Enums = new Dictionary<string, Dictionary<string, long>>();
        readonly Dictionary<string, string> typedefs = new Dictionary<string, string>();

        public CHeader(string preprocessed, string source)
        {
            string text = Regex.Replace(preprocessed, @"\s+", " ");
            foreach (Match m in Regex.Matches(text, @"typedef enum (\w*) ?\{([^}]*)\} ?(\w+) ?;"))
            {
                typedefs[m.Groups[3].Value] = "enum " + m.Groups[3].Value;
                var values = new Dictionary<string, long>();
                foreach (Match v in Regex.Matches(m.Groups[2].Value, @"(\w+) ?= ?(-?\d+)"))
                    values[v.Groups[1].Value] = long.Parse(v.Groups[2].Value);
                Enums[m.Groups[3].Value] = values;
            }
            text = Regex.Replace(text, @"\{[^{}]*\}", " ");
            foreach (string raw in text.Split(';'))
            {
                string s = Regex.Replace(raw, @"\bextern ""C"" ", "").Trim();
                Match fp = Regex.Match(s, @"^typedef (.+?) ?\( ?\* ?(\w+) ?\) ?\((.*)\)$");
                if (fp.Success)
                {
                    typedefs[fp.Groups[2].Value] = Function(fp.Groups[1].Value, fp.Groups[3].Value);
                    continue;
                }
                Match td = Regex.Match(s, @"^typedef (?!enum)(.+?) ?(\w+)$");
                if (td.Success)
                {
                    typedefs[td.Groups[2].Value] = Describe(td.Groups[1].Value);
                    continue;
                }
                Match fn = Regex.Match(s, @"^(?!typedef)([\w\s\*]+?) ?\b(\w+) ?\(([^()]*)\)$");
                if (fn.Success)
                    Prototypes[fn.Groups[2].Value] = Function(fn.Groups[1].Value, fn.Groups[3].Value);
            }
            string plain = Regex.Replace(source, @"/\*.*?\*/", " ", RegexOptions.Singleline);
            foreach (Match m in Regex.Matches(plain, @"#define (\w+) \(?(-?\d+)u?\)?"))
                Constants[m.Groups[1].Value] = long.Parse(m.Groups[2].Value);
        }

        string Function(string result, string parameters)
        {
            var kinds = new List<string>();
            foreach (string p in parameters.Split(','))
            {
                string t = p.Trim();
                if (t == "void" || t == "")
                    continue;
                // Drop the parameter's name: the last word not part of the type.
                Match named = Regex.Match(t, @"^(.*[\w\*]) ?\b(\w+)$");
                if (named.Success && !IsTypeWord(named.Groups[2].Value))
                    t = named.Groups[1].Value;
                kinds.Add(Describe(t));
            }
            return "func(" + Describe(result) + "; " + string.Join(", ", kinds) + ")";
        }

        static readonly string[] words = { "void", "char", "short", "int", "long", "signed", "unsigned", "const", "_Bool" };

        bool IsTypeWord(string w)
        {
            return words.Contains(w) || typedefs.ContainsKey(w);
        }

        public string Describe(string type)
        {
            string t = Regex.Replace(type, @"\bconst\b|\bvolatile\b", " ").Trim();
            t = Regex.Replace(t, @"\s+", " ");
            if (t.EndsWith("*"))
            {
                string target = Describe(t.Substring(0, t.Length - 1));
                return "ptr(" + (target == "u8" || target == "i8" ? "byte" : target) + ")";
            }
            string found;
            if (typedefs.TryGetValue(t, out found))
                return found;
            if (t == "void")
                return "void";
            var parts = t.Split(' ').ToList();
            bool unsigned = parts.Remove("unsigned");
            parts.Remove("signed");
            parts.Remove("int");
            int longs = parts.Count(w => w == "long");
            int bytes = parts.Contains("char") ? 1 : parts.Contains("short") ? 2 : longs > 0 ? 8 : parts.Count == 0 ? 4 : -1;
            if (bytes < 0)
                return "unknown " + t;
            return (unsigned ? "u" : "i") + 8 * bytes;
        }
    }

    /// <summary>The same descriptions for C# declarations.</summary>
    static class Managed
    {
        static readonly Dictionary<Type, string> ints = new Dictionary<Type, string> {
            { typeof(byte), "u8" }, { typeof(sbyte), "i8" }, { typeof(ushort), "u16" }, { typeof(short), "i16" },
            { typeof(uint), "u32" }, { typeof(int), "i32" }, { typeof(ulong), "u64" }, { typeof(long), "i64" },
            { typeof(void), "void" }, { typeof(IntPtr), "ptr(void)" },
        };

        public static string Describe(Type t)
        {
            string found;
            if (ints.TryGetValue(t, out found))
                return found;
            if (t.IsPointer)
            {
                string target = Describe(t.GetElementType());
                return "ptr(" + (target == "u8" || target == "i8" ? "byte" : target) + ")";
            }
            if (t.IsEnum && Enum.GetUnderlyingType(t) == typeof(int))
                return "enum " + t.Name;
            if (typeof(Delegate).IsAssignableFrom(t))
            {
                var cc = t.GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false)
                          .Cast<UnmanagedFunctionPointerAttribute>().FirstOrDefault();
                if (cc == null || cc.CallingConvention != CallingConvention.Cdecl)
                    return "delegate without Cdecl " + t.Name;
                return Function(t.GetMethod("Invoke"));
            }
            return "unmarshalled " + t.Name;
        }

        public static string Function(MethodInfo m)
        {
            return "func(" + Describe(m.ReturnType) + "; "
                   + string.Join(", ", m.GetParameters().Select(p => Describe(p.ParameterType))) + ")";
        }

        /// <summary>The DllImport methods of `type` by entry point; a second
        /// declaration of one export shows as "name#2".</summary>
        public static Dictionary<string, MethodInfo> Imports(Type type)
        {
            var found = new Dictionary<string, MethodInfo>();
            foreach (var m in type.GetMethods(BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static))
            {
                var import = m.GetCustomAttributes(typeof(DllImportAttribute), false).Cast<DllImportAttribute>().FirstOrDefault();
                if (import == null)
                    continue;
                string name = import.EntryPoint ?? m.Name;
                found[found.ContainsKey(name) ? name + "#2" : name] = m;
            }
            return found;
        }
    }

    [TestFixture]
    public class Declarations
    {
        static CHeader header;

        static string Run(string program, string arguments)
        {
            var info = new ProcessStartInfo(program, arguments) { UseShellExecute = false, RedirectStandardOutput = true };
            using (var p = Process.Start(info))
            {
                string output = p.StandardOutput.ReadToEnd();
                p.WaitForExit();
                Assert.AreEqual(0, p.ExitCode, program + " " + arguments);
                return output;
            }
        }

        [TestFixtureSetUp]
        public void ParseHeader()
        {
            string path = Environment.GetEnvironmentVariable("SERVERLIB_HEADER");
            string cc = Environment.GetEnvironmentVariable("CC") ?? "cc";
            string text = Run(cc, "-E -P -std=c99 -D\"__attribute__(x)=\" \"" + path + "\"");
            header = new CHeader(text, System.IO.File.ReadAllText(path));
        }

        /// <summary>(name: what differs) for every disagreement.</summary>
        static List<string> Mismatches(Dictionary<string, MethodInfo> imports)
        {
            var found = new List<string>();
            foreach (var entry in imports.OrderBy(e => e.Key))
            {
                string theirs;
                if (!header.Prototypes.TryGetValue(entry.Key, out theirs))
                {
                    found.Add(entry.Key + ": not in serverlib.h");
                    continue;
                }
                string ours = Managed.Function(entry.Value);
                if (ours != theirs)
                    found.Add(entry.Key + ": declared " + ours + ", the header has " + theirs);
                var import = entry.Value.GetCustomAttributes(typeof(DllImportAttribute), false).Cast<DllImportAttribute>().First();
                if (import.CallingConvention != CallingConvention.Cdecl || import.Value != Native.Library)
                    found.Add(entry.Key + ": not a Cdecl import of " + Native.Library);
            }
            return found;
        }

        [Test]
        public void EveryPlainExportIsDeclaredOnce()
        {
            string nm = Run("nm", "-D --defined-only \"" + Environment.GetEnvironmentVariable("SERVERLIB_LIBRARY") + "\"");
            var exports = new SortedSet<string>(nm.Split('\n').Where(l => l.Trim() != "")
                                                  .Select(l => l.Split(' ').Last()).Where(n => !n.StartsWith("_Z")));
            var declared = new SortedSet<string>(Managed.Imports(typeof(Native)).Keys);
            Assert.That(exports, Has.Member("pproc_create"));
            CollectionAssert.AreEquivalent(exports, declared, "the library's plain exports and the binding's");
            CollectionAssert.IsSubsetOf(exports, header.Prototypes.Keys, "exports missing in serverlib.h");
        }

        [Test]
        public void PrototypesAgreeWithTheHeader()
        {
            CollectionAssert.IsEmpty(Mismatches(Managed.Imports(typeof(Native))));
        }

        // Each fault once, beside the real declarations: a width, a
        // signedness, a pointee width, the thread procedure's prototype, the
        // version returned as a string, an enum as a plain int and a second
        // declaration of one export.
        static class Planted
        {
            [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int WrongProc(IntPtr arg);
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern int sock_connect(long s, IntPtr host, uint port);
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern uint crypt_aes_encrypt(long h, IntPtr i, IntPtr o, uint n);
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern unsafe int sock_select(long s, uint* r, ushort* w, uint* e);
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern long thread_create(WrongProc p, IntPtr arg);
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern string serverlib_version();
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern long sock_create(int p);
            [DllImport("serverlib", CallingConvention = CallingConvention.Cdecl)] public static extern long pproc_create();
        }

        [TestCase("sock_connect")]
        [TestCase("crypt_aes_encrypt")]
        [TestCase("sock_select")]
        [TestCase("thread_create")]
        [TestCase("serverlib_version")]
        [TestCase("sock_create")]
        public void TheComparisonSeesAWrongDeclaration(string name)
        {
            var planted = Managed.Imports(typeof(Native));
            planted[name] = Managed.Imports(typeof(Planted))[name];
            var found = Mismatches(planted);
            Assert.AreEqual(1, found.Count, string.Join("\n", found));
            StringAssert.StartsWith(name + ":", found[0]);
        }

        [Test]
        public void ASecondDeclarationOfAnExportIsSeen()
        {
            var imports = Managed.Imports(typeof(Native));
            var twice = Managed.Imports(typeof(Planted))["pproc_create"];
            imports[imports.ContainsKey("pproc_create") ? "pproc_create#2" : "pproc_create"] = twice;
            Assert.That(Mismatches(imports), Has.Some.StartsWith("pproc_create#2:"));
        }

        [Test]
        public void ConstantsCarryTheHeaderValues()
        {
            var ours = typeof(Native).GetFields(BindingFlags.Public | BindingFlags.Static)
                                     .Where(f => f.IsLiteral && Regex.IsMatch(f.Name, "^[A-Z][A-Z0-9_]+$")).ToList();
            Assert.That(ours.Select(f => f.Name), Has.Member("PPOOL_MAXSIZE"));
            foreach (var f in ours)
            {
                Assert.That(header.Constants.ContainsKey(f.Name), f.Name + " is not in serverlib.h");
                Assert.AreEqual(header.Constants[f.Name], Convert.ToInt64(f.GetValue(null)), f.Name);
            }
        }

        [TestCase(typeof(SocketProtocol))]
        [TestCase(typeof(ThreadPriority))]
        public void EnumsCarryTheHeaderValues(Type type)
        {
            // PROTOCOL_TCP is SocketProtocol.Tcp, PRIORITY_TIME_CRITICAL ThreadPriority.TimeCritical.
            var expected = header.Enums[type.Name].ToDictionary(
                e => string.Concat(e.Key.Split('_').Skip(1).Select(w => w[0] + w.Substring(1).ToLowerInvariant())),
                e => e.Value);
            var ours = Enum.GetNames(type).ToDictionary(n => n, n => Convert.ToInt64(Enum.Parse(type, n)));
            CollectionAssert.AreEquivalent(expected, ours);
        }
    }
}
