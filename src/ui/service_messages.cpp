/*
 * Turns an exception from a service call into a sentence for the person, and judges whether a
 * later retry could work. Both functions test the exception's dynamic type in the same order:
 * first a transport failure, then an answer the service gave with an error. Other exceptions show
 * their own text and count as permanent.
 */
#include "ui/service_messages.h"

#include "services/http_client.h"
#include "services/service_api.h"

namespace lumenfield {

QString service_failure_text(const std::exception& error) {
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        switch (http->kind()) {
            case HttpErrorKind::timeout:
                return QStringLiteral("The Lumenfield service did not answer in time. Try again in a moment.");
            case HttpErrorKind::tls:
                return QStringLiteral("A secure connection to the Lumenfield service could not be made.");
            case HttpErrorKind::cancelled:
            case HttpErrorKind::aborted:
                return QStringLiteral("The request to the Lumenfield service was cancelled.");
            case HttpErrorKind::too_large:
                return QStringLiteral("The Lumenfield service sent an answer that is too large.");
            default:
                return QStringLiteral("The Lumenfield service could not be reached. Check the network connection; "
                                      "nothing was changed.");
        }
    }
    if (const auto* service = dynamic_cast<const ServiceCallFailure*>(&error)) {
        const auto status = service->status();
        const QString text = QString::fromStdString(service->what());
        // A bare status line says nothing to a person; a message the service wrote does.
        const bool bare = text.isEmpty() || text.startsWith(QStringLiteral("HTTP "));
        // Server errors come first and keep any message the service wrote. A 503 with the text
        // "HTTP 503" gives the general sentence with the number; a 503 with a written explanation
        // shows that explanation.
        if (status && *status >= 500)
            return bare ? QStringLiteral("The Lumenfield service is not working right now (error %1). Try again later.")
                              .arg(*status)
                        : text;
        if (status && *status == 401 && bare) return QStringLiteral("Your session has ended. Sign in again.");
        if (status && *status == 404 && bare) return QStringLiteral("The Lumenfield service no longer has this record.");
        if (status && bare) return QStringLiteral("The Lumenfield service refused the request (error %1).").arg(*status);
        // Reached with a message written by the service, or with no status at all; either way the
        // text passes through unchanged.
        return text;
    }
    return QString::fromStdString(error.what());
}

bool service_failure_is_transient(const std::exception& error) {
    // Of the transport kinds only cancelled and invalid_request are ruled out, so aborted, tls and
    // too_large count as transient too.
    if (const auto* http = dynamic_cast<const HttpError*>(&error))
        return http->kind() != HttpErrorKind::cancelled && http->kind() != HttpErrorKind::invalid_request;
    if (const auto* service = dynamic_cast<const ServiceCallFailure*>(&error)) {
        const auto status = service->status();
        // Besides the 5xx range, 408 (request timeout) and 429 (too many requests) are worth a
        // retry. A 404 or a missing status is not.
        return status && (*status >= 500 || *status == 408 || *status == 429);
    }
    return false;
}

}  // namespace lumenfield
