// SPDX-License-Identifier: MIT
package serverlib;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * Marks a declaration in {@link Exports} whose C type is unsigned: on a method its result, on a
 * parameter its value or, for an array, what the C pointer points to. Java has no unsigned
 * types, so a UINT32 travels as an {@code int} and a UINT16 as a {@code short}; the wrappers
 * widen them ({@link Integer#toUnsignedLong}, {@link Short#toUnsignedInt}) before a caller
 * sees them, and the declaration check compares the mark with the header.
 */
@Retention(RetentionPolicy.RUNTIME)
@Target({ElementType.METHOD, ElementType.PARAMETER})
public @interface Unsigned {}
