// SPDX-License-Identifier: MIT
// not_found.cs - a host run where the library cannot be found: prints the
// exception's type and message, so a test can read where it looked.
using System;

static class NotFound
{
    static int Main()
    {
        try
        {
            Serverlib.Library.EnsureLoaded();
            Console.WriteLine("loaded");
            return 0;
        }
        catch (Exception e)
        {
            Console.WriteLine(e.GetType().FullName + ": " + e.Message);
            return 3;
        }
    }
}
