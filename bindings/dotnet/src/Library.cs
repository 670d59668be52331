// SPDX-License-Identifier: MIT
// Library.cs - finding the native library, and what it says of itself.
//
// The runtime's own message for a library it cannot load names neither the
// file nor the places, so the first object made checks the load and, when
// it fails, throws a DllNotFoundException that says both.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Serverlib
{
    /// <summary>The loaded native library.</summary>
    public static class Library
    {
        static volatile bool loaded;
        static readonly object gate = new object();

        /// <summary>Loads the library now; DllNotFoundException naming where
        /// it looked when it is not there. Every wrapper calls it first.</summary>
        public static void EnsureLoaded()
        {
            if (loaded)
                return;
            lock (gate)
            {
                if (loaded)
                    return;
                try
                {
                    Marshal.PrelinkAll(typeof(Native));
                }
                catch (DllNotFoundException e)
                {
                    throw new DllNotFoundException(NotFound(), e);
                }
                catch (EntryPointNotFoundException e)
                {
                    throw new EntryPointNotFoundException(
                        "serverlib: the library loaded lacks an export this assembly declares; it is older than "
                        + "this binding, or not serverlib: " + e.Message, e);
                }
                loaded = true;
            }
        }

        static string NotFound()
        {
            string assembly = typeof(Library).Assembly.Location;
            string folder = Path.GetDirectoryName(assembly);
            string map = assembly + ".config";
            string mapped = File.Exists(map)
                ? "the dll map " + map + " maps \"" + Native.Library + "\" to " + Native.SoName
                : "no dll map beside the assembly (" + map + " is missing), so the runtime looked for lib"
                  + Native.Library + ".so, which only the development package has";
            string path = Environment.GetEnvironmentVariable("LD_LIBRARY_PATH");
            return "serverlib: " + Native.SoName + " not found; " + mapped + ". Looked beside the assembly ("
                   + folder + "), then through the system loader: LD_LIBRARY_PATH ("
                   + (string.IsNullOrEmpty(path) ? "unset" : path) + "), the ldconfig cache and the system's "
                   + "library folders (/lib, /usr/lib and their multiarch folders). Install the runtime package "
                   + "libserverlib1, or set LD_LIBRARY_PATH to the folder that holds " + Native.SoName
                   + " (MONO_LOG_LEVEL=debug MONO_LOG_MASK=dll shows each attempt).";
        }

        /// <summary>"MAJOR.MINOR.PATCH" of the library running.</summary>
        public static unsafe string Version
        {
            get
            {
                EnsureLoaded();
                // Static text the library never frees: read, not taken over.
                return Marshal.PtrToStringAnsi((IntPtr)Native.serverlib_version());
            }
        }

        /// <summary>The release of this assembly, from the project's VERSION file.</summary>
        public static string BindingVersion
        {
            get { return typeof(Library).Assembly.GetName().Version.ToString(3); }
        }
    }
}
